// The progress sink of long operations (clones, imports, exports, metrics): a maximum, a
// current step and a description. Implementations belong to the view that started the job
// and post what they receive to its window; they are called on the job's thread.
#pragma once

#include <cstdint>
#include <string>

class IProgress {
public:
    virtual ~IProgress() = default;
    virtual void setMaximum(uint64_t maximum) = 0;
    // UTF-8 text.
    virtual void setDescription(const std::string& description) = 0;
    virtual void setProgress(uint64_t current) = 0;
};

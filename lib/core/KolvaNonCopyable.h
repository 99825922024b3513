// Base of the program's objects that own resources or identity and must never be copied.
#pragma once

class KolvaNonCopyable {
protected:
    KolvaNonCopyable() = default;
    ~KolvaNonCopyable() = default;

public:
    KolvaNonCopyable(const KolvaNonCopyable&) = delete;
    KolvaNonCopyable& operator=(const KolvaNonCopyable&) = delete;
};

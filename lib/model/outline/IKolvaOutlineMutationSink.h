// How a behaviour reports what an attach or a conversion changed, so that the outline
// can mark rows dirty and delete writing metrics after the behaviour returns.
// KolvaOutlineMutationCollector is the one implementation: one lives on the stack of each
// edit that hands it to a behaviour; duplicates are kept, in call order.
#pragma once

#include <cstdint>
#include <vector>

class IKolvaOutlineMutationSink {
public:
    virtual ~IKolvaOutlineMutationSink() = default;
    // The node's stored row changed (children, kind, name, links ...) and must be written.
    virtual void onNodeChanged(uint32_t index) = 0;
    // The node stopped being a counted manuscript; its stored writing metrics must go.
    virtual void onWritingMetricsRemoved(uint32_t index) = 0;
};

struct KolvaOutlineMutationCollector final : IKolvaOutlineMutationSink {
    void onNodeChanged(uint32_t index) override { m_changed.push_back(index); }
    void onWritingMetricsRemoved(uint32_t index) override { m_metricsRemoved.push_back(index); }

    std::vector<uint32_t> m_changed;
    std::vector<uint32_t> m_metricsRemoved;
};

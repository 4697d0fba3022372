#pragma once
// A registry whose values the test gives, without the platform's store: the configuration
// block as given, every live value at its start value (SetDynamic changes them).
#include <utility>

#include "parlo/common/ctiregistry.h"

namespace apptest {

class GivenRegistry final : public CTIRegistry {
public:
    explicit GivenRegistry(CTIRegistry::ConfigBlock block) : block_(std::move(block)) { Init("parlo"); }
    void FixMaxQueueAllEventClient() override {}
    void FixMaxLockTimeout() override {}
    void ReadDynamic(DynamicBlock&) override {}
    void ReadConfigRegistryData(ConfigBlock& block) override { block = block_; }

private:
    CTIRegistry::ConfigBlock block_;
};

}  // namespace apptest

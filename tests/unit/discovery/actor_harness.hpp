// A discovery actor on a run time of its own, with helpers that send a request and wait for the
// actor to have handled everything sent before it.
#pragma once

#include <boost/asio/co_spawn.hpp>

#include <chrono>
#include <future>
#include <memory>

#include "actors/monitoring/discovery/discovery_actor.hpp"
#include "shared/async/runtime.hpp"
#include "support/eventually.hpp"

namespace orvane::monitoring::test {

struct ActorHarness {
    rt::Runtime runtime{2, 4};
    std::pair<ChecksumSender, rt::Mailbox<ChecksumMessage>::Receiver> checksum =
        rt::Mailbox<ChecksumMessage>::make();
    DiscoveryMailbox::Sender tx;
    std::shared_ptr<DiscoveryActor> actor;
    std::promise<void> ended;

    ActorHarness() {
        auto [self_tx, self_rx] = DiscoveryMailbox::make();
        tx = self_tx;
        actor =
            std::make_shared<DiscoveryActor>(nullptr, std::move(self_rx), checksum.first, self_tx);
        boost::asio::co_spawn(
            runtime.executor(), [a = actor]() { return a->run(); },
            [this](std::exception_ptr) { ended.set_value(); });
    }
    ~ActorHarness() {
        actor->close();
        ended.get_future().wait_for(orvane::testing::kHangLimit);
        runtime.stop();
    }

    actors::ScanResult scan(const std::string& target, const std::string& root, bool subdirs) {
        auto [reply_tx, reply_rx] = rt::OneShot<actors::ScanResult>::make();
        tx.send(actors::StartScan{target, root, std::move(reply_tx), subdirs});
        auto r = rt::block_on(runtime.executor(), reply_rx.wait());
        return r.value_or(actors::ScanResult{});
    }

    // Also a barrier: the actor answers only after every earlier message.
    actors::MonitoredRoots monitors() {
        auto [reply_tx, reply_rx] = rt::OneShot<actors::MonitoredRoots>::make();
        tx.send(actors::GetActiveMonitors{std::move(reply_tx)});
        auto r = rt::block_on(runtime.executor(), reply_rx.wait());
        return r.value_or(actors::MonitoredRoots{{"<no answer>", ""}});
    }
};

}  // namespace orvane::monitoring::test

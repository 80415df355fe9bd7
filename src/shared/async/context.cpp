/*
 * Keeps the running step's owner in a thread-local, which scopes swap in and put back, and wraps
 * executors so that what they run sees a chosen owner.
 */
#include "shared/async/context.hpp"

#include <boost/asio/any_io_executor.hpp>

namespace orvane::rt {
namespace {
thread_local ContextPtr t_context;
}

const ContextPtr& current_context() { return t_context; }

ContextScope::ContextScope(ContextPtr context) : outer_(std::exchange(t_context, std::move(context))) {}
ContextScope::~ContextScope() { t_context = std::move(outer_); }

namespace detail {
void set_current_context(ContextPtr context) { t_context = std::move(context); }
}  // namespace detail

// An executor bound to A and rebound to B becomes its inner executor bound to B alone. A null
// context is wrapped too, so those steps run with no owner.
asio::any_io_executor bind_context(asio::any_io_executor ex, ContextPtr context) {
    using Bound = ContextExecutor<asio::any_io_executor>;
    // Rebinding replaces the owner rather than stacking wrappers.
    if (const auto* bound = ex.target<Bound>()) return Bound(bound->inner(), std::move(context));
    return Bound(std::move(ex), std::move(context));
}

}  // namespace orvane::rt

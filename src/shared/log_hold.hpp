// Holding back a thread's log events until the work that produced them stands.
#pragma once

#include <vector>

#include "shared/log.hpp"

namespace orvane::log {

// While one lives, the events the calling thread emits (those the subscriber would take) are
// kept back instead of delivered: work that may still be undone, such as writes of a
// transaction not yet committed, then logs only once it stands. Holds nest; the innermost
// one keeps the events. What is not taken is dropped with the hold.
class EventHold {
  public:
    EventHold();
    ~EventHold();
    EventHold(const EventHold&) = delete;
    EventHold& operator=(const EventHold&) = delete;

    // The events kept so far, in emission order; the hold goes on keeping new ones.
    std::vector<Event> take();
    // Used by emit() and deliver().
    void keep(Event event) { events_.push_back(std::move(event)); }

  private:
    EventHold* outer_;
    std::vector<Event> events_;
};

// Hands a kept event to the subscriber, as emit() would have done (or to an enclosing hold).
void deliver(Event event);

}  // namespace orvane::log

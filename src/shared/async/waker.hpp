// How a waiting task is woken: its handler is posted to its own executor, so it resumes there,
// with its context, and never inside the call of whoever woke it (which may hold a lock).
#pragma once

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/post.hpp>

#include <functional>
#include <utility>

namespace orvane::rt {

template <class Handler>
std::move_only_function<void()> waker(Handler handler) {
    return [h = std::move(handler)]() mutable {
        auto ex = boost::asio::get_associated_executor(h);
        boost::asio::post(ex, std::move(h));
    };
}

}  // namespace orvane::rt

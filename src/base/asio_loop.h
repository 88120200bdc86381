// An Asio io_context as the EventLoop of a LoopThread.
#pragma once

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include "base/loop_thread.h"

namespace ambrel {

class AsioLoop : public EventLoop {
 public:
  AsioLoop() : work_(boost::asio::make_work_guard(io_)) {}
  boost::asio::io_context& io() { return io_; }

  // After a handler threw, run() may be called again and goes on.
  void run() override { io_.run(); }
  void quit() override {
    work_.reset();
    io_.stop();
  }
  void post(std::function<void()> fn) override { boost::asio::post(io_, std::move(fn)); }

 private:
  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
};

}  // namespace ambrel

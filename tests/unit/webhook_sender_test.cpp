// The webhook sender's bound: a receiver that takes the connection and never answers holds the
// one POST on its way, the waiting ones pile up to WebhookSender::kMaxWaiting, and one more drops
// the oldest waiting one, counted; stop ends at once however much waits.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "fleet/webhook_sender.h"

using namespace veltrane;
namespace asio = boost::asio;

namespace {

TEST(WebhookSender, ASilentReceiverFillsTheQueueToItsBoundAndStopDoesNotWait) {
  // The receiver: accepts every connection and keeps it open without a word.
  asio::io_context io;
  asio::ip::tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
  std::vector<std::shared_ptr<asio::ip::tcp::socket>> held;
  std::function<void()> accept_next = [&] {
    auto socket = std::make_shared<asio::ip::tcp::socket>(io);
    acceptor.async_accept(*socket, [&, socket](boost::system::error_code ec) {
      if (ec) return;
      held.push_back(socket);
      accept_next();
    });
  };
  accept_next();
  std::thread receiver([&] { io.run(); });

  WebhookSender::Options options;
  options.url = "http://127.0.0.1:" + std::to_string(acceptor.local_endpoint().port()) + "/hook";
  options.timeout = std::chrono::seconds(60);
  options.retries = 0;
  auto sender = std::make_unique<WebhookSender>(options);
  sender->start();
  for (std::size_t i = 0; i < WebhookSender::kMaxWaiting + 1; ++i) {
    sender->send("{\"n\":" + std::to_string(i) + "}");
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (sender->failed() < 1 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(sender->failed(), 1u);
  EXPECT_EQ(sender->delivered(), 0u);
  const auto stop_started = std::chrono::steady_clock::now();
  sender.reset();  // stops, with a POST on its way and 999 waiting
  EXPECT_LT(std::chrono::steady_clock::now() - stop_started, std::chrono::seconds(20));

  io.stop();
  receiver.join();
}

}  // namespace

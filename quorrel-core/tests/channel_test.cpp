/*
 * Checks the channel from make_channel. Copies of a sender feed one queue, and receiving ends once
 * the queue is empty and no sender is left. A bounded channel reports Full or makes senders wait.
 * Dropping the receiver makes sends fail.
 */
#include "quorrel/core/channel.hpp"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace quorrel {
namespace {

TEST(Channel, DeliversInOrderAndClosesWhenTheLastSenderLeaves) {
  auto [tx, rx] = make_channel<int>();
  {
    Sender<int> second = tx;
    EXPECT_TRUE(tx.send(1));
    EXPECT_TRUE(second.send(2));
  }
  EXPECT_EQ(rx.recv(), 1);
  EXPECT_FALSE(rx.finished());
  { auto gone = std::move(tx); }
  EXPECT_EQ(rx.recv(), 2);  // what was queued is still delivered
  EXPECT_EQ(rx.recv(), std::nullopt);
  EXPECT_TRUE(rx.finished());
}

TEST(Channel, BoundedTrySendNeverWaitsAndReportsFull) {
  auto [tx, rx] = make_channel<int>(2);
  EXPECT_EQ(tx.try_send(1), TrySend::Sent);
  EXPECT_EQ(tx.try_send(2), TrySend::Sent);
  EXPECT_EQ(tx.try_send(3), TrySend::Full);
  EXPECT_EQ(rx.try_recv(), 1);
  // Taking one item frees a slot within the capacity of 2.
  EXPECT_EQ(tx.try_send(4), TrySend::Sent);
  rx.clear();
  EXPECT_EQ(rx.try_recv(), std::nullopt);
}

TEST(Channel, SendersSeeTheReceiverGo) {
  auto [tx, rx] = make_channel<int>(1);
  ASSERT_TRUE(tx.send(1));
  std::thread blocked([&tx] { EXPECT_FALSE(tx.send(2)); });  // waits for room until the receiver leaves
  { auto gone = std::move(rx); }
  blocked.join();
  EXPECT_FALSE(tx.connected());
  EXPECT_EQ(tx.try_send(3), TrySend::Closed);
}

TEST(Channel, TimedReceiveAnswersNothingWhenNothingCame) {
  auto [tx, rx] = make_channel<int>();
  EXPECT_EQ(rx.recv_for(std::chrono::milliseconds(5)), std::nullopt);
  EXPECT_TRUE(tx.connected());
}

TEST(Channel, ManyProducersLoseNothing) {
  auto [tx, rx] = make_channel<int>(4);
  std::vector<std::thread> producers;
  for (int p = 0; p < 4; ++p)
    producers.emplace_back([tx = tx, p]() mutable {
      for (int i = 0; i < 500; ++i) tx.send(p * 1000 + i);
    });
  { auto gone = std::move(tx); }
  long sum = 0;
  int count = 0;
  while (auto v = rx.recv()) {
    sum += *v;
    ++count;
  }
  for (auto& t : producers) t.join();
  EXPECT_EQ(count, 2000);
  // Producer p sends p*1000 + i for i below 500. The i parts sum to 124750 per producer, and the p
  // parts to 1000*500*(0+1+2+3).
  EXPECT_EQ(sum, 4L * 124750 + 1000L * 500 * 6);
}

}  // namespace
}  // namespace quorrel

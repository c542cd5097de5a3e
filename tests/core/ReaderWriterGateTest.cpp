#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "core/ReaderWriterGate.h"
#include "tests/support/TestSupport.h"
#include "tests/support/JoiningThread.h"

using namespace std::chrono_literals;
using zelvo::ReaderWriterGate;

// A reader inside, a writer waiting for it: a reader arriving now holds back
// until the writer has been through, and then goes in.
TEST(ReaderWriterGate, AReaderArrivingWhileAWriterWaitsHoldsBack) {
    ReaderWriterGate gate;
    std::atomic<int> step{0};
    std::atomic<int> writerDoneAt{0}, lateReaderInAt{0};

    gate.enterReader();
    // A failed case lets the first reader out before it waits for the others.
    bool firstInside = true;
    const auto leaveFirst = [&] {
        if (std::exchange(firstInside, false)) gate.leaveReader();
    };
    zelvotest::JoiningThread writer(
        [&] {
            ReaderWriterGate::Writer w(gate);
            writerDoneAt = ++step;
        },
        leaveFirst);
    ASSERT_TRUE(zelvotest::waitUntil([&] { return gate.writersWaitingOrWriting() == 1; }));
    zelvotest::JoiningThread lateReader(
        [&] {
            ReaderWriterGate::Reader r(gate);
            lateReaderInAt = ++step;
        },
        leaveFirst);
    // Neither may pass while the first reader is inside; give the late reader
    // every chance to slip in.
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(step.load(), 0);
    EXPECT_EQ(gate.readersInside(), 1) << "the late reader went in past a waiting writer";

    leaveFirst();
    writer.join();
    lateReader.join();
    EXPECT_EQ(writerDoneAt.load(), 1);
    EXPECT_EQ(lateReaderInAt.load(), 2);
    EXPECT_EQ(gate.readersInside(), 0);
    EXPECT_EQ(gate.writersWaitingOrWriting(), 0);
}

// Writers take turns, and readers share the gate once no writer is left.
TEST(ReaderWriterGate, WritersAreAloneAndReadersShare) {
    ReaderWriterGate gate;
    std::atomic<int> inside{0}, most{0};
    auto enter = [&] {
        const int now = ++inside;
        int seen = most.load();
        while (now > seen && !most.compare_exchange_weak(seen, now)) {
        }
    };
    {
        zelvotest::JoiningThread a([&] {
            for (int i = 0; i < 200; ++i) {
                ReaderWriterGate::Writer w(gate);
                enter();
                --inside;
            }
        });
        zelvotest::JoiningThread b([&] {
            for (int i = 0; i < 200; ++i) {
                ReaderWriterGate::Writer w(gate);
                enter();
                --inside;
            }
        });
        a.join();
        b.join();
    }
    EXPECT_EQ(most.load(), 1);

    ReaderWriterGate::Reader first(gate);
    std::atomic<bool> secondIn{false};
    zelvotest::JoiningThread second([&] {
        ReaderWriterGate::Reader r(gate);
        secondIn = true;
    });
    EXPECT_TRUE(zelvotest::waitUntil([&] { return secondIn.load(); }, 60s)) << "readers shut each other out";
    second.join();
}

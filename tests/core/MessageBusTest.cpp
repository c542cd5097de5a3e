/*
 * Checks the table that turns message numbers into topic texts, and the bus that carries typed
 * messages between subscribers. publish() queues a copy that one message thread delivers later,
 * while send() calls the subscribers on the caller's thread before it returns. The tests observe
 * deliveries through an Inbox, or hold the message thread still to act between a publish and its
 * delivery. The bus is shared by the whole process, so the tests use topics of their own and
 * remove subscriptions whose owners and captured objects are about to go out of scope.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/MessageTopics.h"
#include "core/SelfMessager.h"
#include "tests/support/JoiningThread.h"

using namespace std::chrono_literals;

namespace {

struct Note {
    int value = 0;
    std::string text;
};

// Has the same first field as Note but is a distinct type, for the test that a topic keeps message
// types apart.
struct OtherNote {
    int value = 0;
};

// Collects what a subscriber received, and on which thread.
struct Inbox {
    // Guards the containers below, which take() fills on the delivering thread while the test
    // thread reads them.
    std::mutex mutex;
    std::condition_variable cond;
    std::vector<int> values;
    std::vector<std::string> texts;
    std::set<std::thread::id> threads;

    void take(const Note& note) {
        std::lock_guard<std::mutex> lock(mutex);
        values.push_back(note.value);
        texts.push_back(note.text);
        threads.insert(std::this_thread::get_id());
        cond.notify_all();
    }
    // Returns false when the time runs out. It is satisfied by n or more values, so a test that
    // must rule out extra messages compares a snapshot as well.
    bool waitCount(size_t n, std::chrono::milliseconds timeout = 60s) {
        std::unique_lock<std::mutex> lock(mutex);
        return cond.wait_for(lock, timeout, [&] { return values.size() >= n; });
    }
    std::vector<int> snapshot() {
        std::lock_guard<std::mutex> lock(mutex);
        return values;
    }
};

// The callback keeps a reference to the inbox, so the inbox has to outlive the subscription. The
// owner is just an address that identifies the subscription when it is removed.
SelfMessagerSubscription<Note> into(Inbox& inbox, void* owner, int first = 1, int second = 1) {
    return {first, second, owner, [&inbox](Note& n) { inbox.take(n); }};
}

// Mostly serves as the argument of unsubscribe, which looks at the owner and not at the numbers or
// the callback. It also works as a subscriber that does nothing.
SelfMessagerSubscription<Note> ownerOnly(void* owner) { return {1, 1, owner, [](Note&) {}}; }

// Holds the message thread inside a delivery until released, so a test can
// act between a publish and its delivery.
struct MessageThreadHold {
    std::promise<void> entered;
    std::promise<void> release;
    std::shared_future<void> released{release.get_future().share()};
    int owner = 0;
    std::string topic;

    explicit MessageThreadHold(std::string t) : topic(std::move(t)) {
        // A promise can be set once, so this topic may carry a single message: a second delivery
        // would make set_value throw.
        SelfMessager::subscribe<Note>(topic, {1, 1, &owner, [this](Note&) {
                                                  entered.set_value();
                                                  released.wait();
                                              }});
        SelfMessager::publish(topic, Note{});
        // The constructor returns once the message thread is inside the callback. From then on,
        // whatever is published stays queued until open().
        entered.get_future().wait();
    }
    // Call it exactly once and before the hold is destroyed. The destructor's unsubscribe waits
    // for a running callback, which cannot finish until the release is given.
    void open() { release.set_value(); }
    ~MessageThreadHold() { SelfMessager::unsubscribe(topic, ownerOnly(&owner)); }
};

}  // namespace

TEST(MessageTopics, NumberedTopicsHaveTheirTextsAndOthersNone) {
    struct Case {
        uint32_t id;
        const char* topic;
    };
    // The last three entries are numbers without a topic: a gap inside the range, the number just
    // past its end, and zero. They give an empty text.
    const Case cases[] = {
        {0x90100, "MonitorSwitch"},          {0x90102, "MonitorSwitchStatusReply"},
        {0x90105, "MonitorPipeline"},        {0x90106, "MonitorBoardChange"},
        {0x90107, "MonitorInfoSaveParams"},  {0x90108, "MonitorInfoLoadParams"},
        {0x90109, "MonitorInfoDevice"},      {0x90110, "MonitorInfoRecvInfo"},
        {0x90111, "MonitorInfoGetRecvInfo"}, {0x90112, "MonitorInfoDeviceActivePush"},
        {0x90113, "MonitorInfoRecvDetectProgress"},
        {0x90101, ""},                       {0x90114, ""},
        {0, ""},
    };
    for (const auto& c : cases) EXPECT_EQ(getMessageTopic(c.id), c.topic) << std::hex << c.id;
}

TEST(SelfMessager, PublishedMessagesArriveInOrderOnOneThreadThatIsNotThePublisher) {
    Inbox inbox;
    int owner = 0;
    const std::string topic = "test.order";
    SelfMessager::subscribe<Note>(topic, into(inbox, &owner));

    // Four publishers at once: each one's messages keep their order.
    constexpr int kPerThread = 300;
    std::vector<zelvotest::JoiningThread> publishers;
    for (int t = 0; t < 4; ++t) {
        publishers.emplace_back([t, &topic] {
            // The value carries both publisher and position: message 17 of publisher 2 is 20017.
            // With 300 messages each, the position stays below 10000 and the two parts do not mix.
            for (int i = 0; i < kPerThread; ++i) SelfMessager::publish(topic, Note{t * 10000 + i, {}});
        });
    }
    for (auto& p : publishers) p.join();
    ASSERT_TRUE(inbox.waitCount(4 * kPerThread));
    SelfMessager::unsubscribe(topic, ownerOnly(&owner));

    auto values = inbox.snapshot();
    // Starts at -1 so that each publisher's first message, position 0, already counts as an
    // advance.
    int last[4] = {-1, -1, -1, -1};
    for (int v : values) {
        int t = v / 10000;
        // Only the order within one publisher is checked, since messages of different publishers
        // may interleave freely.
        EXPECT_GT(v % 10000, last[t]) << "publisher " << t << " overtaken by itself";
        last[t] = v % 10000;
    }
    // Read without the inbox's mutex: unsubscribe has returned, so take() can no longer be
    // running.
    ASSERT_EQ(inbox.threads.size(), 1u);
    EXPECT_NE(*inbox.threads.begin(), std::this_thread::get_id());
}

TEST(SelfMessager, SubscribersAreCalledByOrderingNumbersThenSubscriptionOrder) {
    std::vector<std::string> calls;
    int a = 0, b = 0, c = 0, d = 0;
    const std::string topic = "test.ordering";
    auto record = [&](const char* name, void* owner, int first, int second) {
        // The list needs no lock, because send() runs these callbacks on the test's own thread.
        SelfMessager::subscribe<Note>(topic, {first, second, owner, [&calls, name](Note&) { calls.push_back(name); }});
    };
    record("a(1,1)", &a, 1, 1);
    record("b(1,1)", &b, 1, 1);
    record("c(0,5)", &c, 0, 5);
    record("d(1,0)", &d, 1, 0);
    Note note;
    SelfMessager::send(topic, note);
    // The first number decides, then the second, then who subscribed earlier. c leads with 0
    // although its second number is 5, d's 0 beats the 1 of a and b, and a precedes b because it
    // came first.
    EXPECT_EQ(calls, (std::vector<std::string>{"c(0,5)", "d(1,0)", "a(1,1)", "b(1,1)"}));
    for (void* o : {(void*)&a, (void*)&b, (void*)&c, (void*)&d}) SelfMessager::unsubscribe(topic, ownerOnly(o));
}

TEST(SelfMessager, DeliveryUsesTheMessageAndSubscribersAsTheyWereAtPublishTime) {
    const std::string topic = "test.snapshot";
    Inbox early, late;
    int earlyOwner = 0, lateOwner = 0;
    SelfMessager::subscribe<Note>(topic, into(early, &earlyOwner));
    {
        // The hold has a topic of its own but blocks the one thread that delivers for all topics.
        // Message 7 therefore waits in the queue while the text is changed and the late subscriber
        // is added.
        MessageThreadHold hold("test.snapshot.hold");
        Note note{7, "as published"};
        SelfMessager::publish(topic, note);
        note.text = "changed afterwards";
        SelfMessager::subscribe<Note>(topic, into(late, &lateOwner));
        hold.open();
    }
    ASSERT_TRUE(early.waitCount(1));
    EXPECT_EQ(early.texts[0], "as published");

    // A later publish reaches both; the late one got only that.
    SelfMessager::publish(topic, Note{8, {}});
    ASSERT_TRUE(late.waitCount(1));
    ASSERT_TRUE(early.waitCount(2));
    // Messages are delivered in order, so a 7 wrongly given to the late inbox would stand before
    // the 8 and break this comparison.
    EXPECT_EQ(late.snapshot(), std::vector<int>{8});
    SelfMessager::unsubscribe(topic, ownerOnly(&earlyOwner));
    SelfMessager::unsubscribe(topic, ownerOnly(&lateOwner));
}

TEST(SelfMessager, SendRunsOnTheCallersThreadAndMayAnswerInPlace) {
    const std::string topic = "test.send";
    int owner = 0;
    std::thread::id calledOn;
    // The callback takes the message by reference, and with send() that is the caller's own
    // object. Writing to it is how a subscriber answers.
    SelfMessager::subscribe<Note>(topic, {1, 1, &owner, [&](Note& n) {
                                              calledOn = std::this_thread::get_id();
                                              n.text = "answered " + std::to_string(n.value);
                                          }});
    Note request{5, "question"};
    SelfMessager::send(topic, request);
    EXPECT_EQ(request.text, "answered 5");
    EXPECT_EQ(calledOn, std::this_thread::get_id());

    Note unheard{9, "unchanged"};
    // Sending on a topic without subscribers is allowed and leaves the message as it was.
    SelfMessager::send(std::string("test.send.nobody"), unheard);
    EXPECT_EQ(unheard.text, "unchanged");
    EXPECT_EQ(unheard.value, 9);
    SelfMessager::unsubscribe(topic, ownerOnly(&owner));
}

TEST(SelfMessager, UnsubscribeRemovesOnlyTheOwnersFirstSubscription) {
    const std::string topic = "test.unsubscribe";
    int owner = 0, other = 0;
    std::vector<std::string> calls;
    SelfMessager::subscribe<Note>(topic, {1, 1, &owner, [&](Note&) { calls.push_back("first"); }});
    SelfMessager::subscribe<Note>(topic, {1, 1, &other, [&](Note&) { calls.push_back("other"); }});
    SelfMessager::subscribe<Note>(topic, {1, 1, &owner, [&](Note&) { calls.push_back("second"); }});

    // Ordering numbers and callback of the argument are not compared.
    SelfMessager::unsubscribe(topic, SelfMessagerSubscription<Note>{7, 7, &owner, nullptr});
    Note note;
    SelfMessager::send(topic, note);
    // Owner's earlier subscription is gone, while its later one stays and keeps its place after
    // the other owner's.
    EXPECT_EQ(calls, (std::vector<std::string>{"other", "second"}));

    // Unknown owners and topics change nothing.
    int stranger = 0;
    SelfMessager::unsubscribe(topic, ownerOnly(&stranger));
    SelfMessager::unsubscribe(std::string("test.unsubscribe.none"), ownerOnly(&owner));
    calls.clear();
    SelfMessager::send(topic, note);
    // Both remaining callbacks still run, so neither the unknown owner nor the unknown topic
    // removed anything.
    EXPECT_EQ(calls.size(), 2u);
    SelfMessager::unsubscribe(topic, ownerOnly(&owner));
    SelfMessager::unsubscribe(topic, ownerOnly(&other));
}

TEST(SelfMessager, AMessageOfAnotherTypeOnTheSameTopicReachesNobody) {
    const std::string topic = "test.types";
    Inbox inbox;
    int owner = 0;
    SelfMessager::subscribe<Note>(topic, into(inbox, &owner));
    SelfMessager::publish(topic, OtherNote{1});
    OtherNote other{2};
    SelfMessager::send(topic, other);
    // The Note goes last as a marker: by the time it arrives, the message thread has already dealt
    // with the OtherNote queued before it.
    SelfMessager::publish(topic, Note{3, {}});
    ASSERT_TRUE(inbox.waitCount(1));
    // Leaves a moment for a surplus delivery to appear before the inbox is compared.
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(inbox.snapshot(), std::vector<int>{3});
    SelfMessager::unsubscribe(topic, ownerOnly(&owner));
}

TEST(SelfMessager, CallbacksMayUseTheBusWhileWritersWaitWithoutDeadlock) {
    // Each callback publishes, sends, subscribes and unsubscribes, while
    // other threads keep subscribing and unsubscribing (writers go first).
    const std::string topic = "test.reentrant";
    const std::string echo = "test.reentrant.echo";
    Inbox echoes;
    int echoOwner = 0, owner = 0;
    SelfMessager::subscribe<Note>(echo, into(echoes, &echoOwner));
    SelfMessager::subscribe<Note>(topic, {1, 1, &owner, [&](Note& n) {
                                              int temp = 0;
                                              // Changes the subscriber list of the very topic
                                              // being delivered. The address of temp is the owner,
                                              // so this subscription must be removed before the
                                              // callback returns.
                                              SelfMessager::subscribe<Note>(topic, ownerOnly(&temp));
                                              Note inner{n.value, {}};
                                              // Nobody listens on this topic. The line exercises a
                                              // send nested in a delivery without adding to the
                                              // echoes.
                                              SelfMessager::send(echo + ".sent", inner);
                                              SelfMessager::publish(echo, Note{n.value, {}});
                                              SelfMessager::unsubscribe(topic, ownerOnly(&temp));
                                          }});
    std::atomic<bool> stop{false};
    std::vector<zelvotest::JoiningThread> writers;
    for (int w = 0; w < 3; ++w) {
        writers.emplace_back([&] {
            int mine = 0;
            while (!stop) {
                // The writers keep to another topic, so they compete for the bus without changing
                // who receives the messages counted here.
                SelfMessager::subscribe<Note>(topic + ".w", ownerOnly(&mine));
                SelfMessager::unsubscribe(topic + ".w", ownerOnly(&mine));
            }
        });
    }
    // The work runs on its own thread so that the test can wait with a time limit and report a
    // deadlock.
    auto done = std::async(std::launch::async, [&] {
        for (int i = 0; i < 200; ++i) {
            Note n{i, {}};
            // Odd numbers run the callback on this thread and even ones on the message thread, 100
            // of each, so re-entry is tried from both sides. Each run publishes one echo, which
            // makes the 200 awaited below.
            if (i % 2) {
                SelfMessager::send(topic, n);
            } else {
                SelfMessager::publish(topic, n);
            }
        }
    });
    const bool finished = done.wait_for(60s) == std::future_status::ready;
    const bool echoed = finished && echoes.waitCount(200, 60s);
    // The writers are stopped and joined before the assertion, because a failing ASSERT leaves the
    // function at once while they still use its locals.
    stop = true;
    for (auto& w : writers) w.join();
    ASSERT_TRUE(finished) << "deadlock between callbacks and the gate";
    EXPECT_TRUE(echoed);
    SelfMessager::unsubscribe(topic, ownerOnly(&owner));
    SelfMessager::unsubscribe(echo, ownerOnly(&echoOwner));
}

TEST(SelfMessager, AfterUnsubscribeReturnsTheCallbackIsNeitherRunningNorCalledAgain) {
    const std::string topic = "test.lifetime";
    struct Owner {
        std::atomic<bool> alive{true};
        std::atomic<int> calls{0};
        std::atomic<bool> calledWhenDead{false};
    };
    auto owner = std::make_unique<Owner>();
    std::promise<void> inCallback;
    std::atomic<bool> first{true};
    Owner* raw = owner.get();
    SelfMessager::subscribe<Note>(topic, {1, 1, raw, [raw, &inCallback, &first](Note&) {
                                              if (!raw->alive) raw->calledWhenDead = true;
                                              // exchange() lets just the first delivery through,
                                              // so inCallback is set once and only that delivery
                                              // is slow.
                                              if (first.exchange(false)) {
                                                  inCallback.set_value();
                                                  std::this_thread::sleep_for(100ms);
                                              }
                                              // Counted after the sleep, so an unsubscribe that
                                              // did not wait for the running callback would return
                                              // with the count still at 0.
                                              ++raw->calls;
                                          }});
    SelfMessager::publish(topic, Note{1, {}});
    SelfMessager::publish(topic, Note{2, {}});  // queued behind the slow first delivery
    inCallback.get_future().wait();

    SelfMessager::unsubscribe(topic, ownerOnly(raw));
    EXPECT_EQ(raw->calls.load(), 1) << "unsubscribe returned while the callback still ran";
    // The Owner is marked dead but stays allocated, so a call that came too late would be recorded
    // instead of touching freed memory.
    raw->alive = false;

    // Let the queued delivery pass: it must skip the removed subscriber.
    Inbox after;
    int afterOwner = 0;
    // Message 3 is queued behind message 2, so its arrival proves that message 2 has been passed
    // over.
    SelfMessager::subscribe<Note>(topic + ".after", into(after, &afterOwner));
    SelfMessager::publish(topic + ".after", Note{3, {}});
    ASSERT_TRUE(after.waitCount(1));
    EXPECT_FALSE(raw->calledWhenDead);
    EXPECT_EQ(raw->calls.load(), 1);
    SelfMessager::unsubscribe(topic + ".after", ownerOnly(&afterOwner));
}

TEST(SelfMessager, ASubscriberMayUnsubscribeItselfFromItsOwnCallback) {
    const std::string topic = "test.self";
    int owner = 0;
    std::atomic<int> calls{0};
    // Unsubscribing normally waits for a running callback. From inside that same callback it must
    // not, or the thread would wait for itself.
    SelfMessager::subscribe<Note>(topic, {1, 1, &owner, [&](Note&) {
                                              ++calls;
                                              SelfMessager::unsubscribe(topic, ownerOnly(&owner));
                                          }});
    Note n;
    // Sent from another thread so that such a self-wait shows up as a timeout.
    auto sent = std::async(std::launch::async, [&] { SelfMessager::send(topic, n); });
    ASSERT_EQ(sent.wait_for(60s), std::future_status::ready);
    // Finds no subscriber any more, so the count stays at 1.
    SelfMessager::send(topic, n);
    EXPECT_EQ(calls.load(), 1);
}

namespace {

// Publishes while the process exits, after the message thread has gone.
struct LatePublisher {
    ~LatePublisher() { SelfMessager::publish(std::string("test.exit"), Note{99, {}}); }
};

}  // namespace

TEST(SelfMessager, AtExitTheIdleMessageThreadEndsAndLatePublishesAreDropped) {
    // A fresh process (the binary run again for this test alone): the message
    // thread must not exist yet when the late publisher is made.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Exit code 0 is the proof: a hang ends in SIGALRM and a crash in another signal, and both
    // fail the match. Statics are destroyed in reverse order of construction, which puts the late
    // publish after the end of whatever the first subscribe or publish created.
    EXPECT_EXIT(
        {
            ::alarm(120);  // a process that does not end by itself dies of SIGALRM
            static LatePublisher late;  // made before the message thread, so it goes after it
            static int owner = 0;
            std::promise<void> delivered;
            SelfMessager::subscribe<Note>("test.exit", {1, 1, &owner, [&](Note& n) {
                                                            // Filters on the value because the promise can be
                                                            // set just once and the late publisher sends 99 on
                                                            // this same topic.
                                                            if (n.value == 1) delivered.set_value();
                                                        }});
            SelfMessager::publish(std::string("test.exit"), Note{1, {}});
            delivered.get_future().wait();
            std::exit(0);
        },
        testing::ExitedWithCode(0), "");
}

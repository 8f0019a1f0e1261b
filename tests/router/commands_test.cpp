// The command surface (names, arguments, the reply envelope, failing jobs) and the pool for
// blocking work under it.

#include "router/commands.h"
#include "router/pool.h"

#include "router_support.h"
#include "support/scripted_server.h"
#include "support/silent_server.h"
#include "support/slow_server.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <thread>

namespace {

using commands::Reply;
using router_test::json_of;
using router_test::RouterTest;

/// The answer a call gets, waited for with a limit; "no answer" when none came.
class Waiter {
public:
    // The callback keeps a pointer to this Waiter, so the Waiter has to outlive each job that
    // holds it. It may be called from several threads and more than once; one Waiter can collect
    // the replies of many calls.
    commands::Answer answer()
    {
        return [this](Reply reply) {
            std::lock_guard lock(m_mutex);
            m_replies.push_back(reply.text());
            m_threads.push_back(std::this_thread::get_id());
            // Notified with the lock still held: a thread in wait() cannot return, and so cannot
            // destroy this condition variable, until the callback has let go of the mutex.
            m_arrived.notify_all();
        };
    }
    // Returns reply number count, counted from 1, in order of arrival and not of the calls. Having
    // replies beyond count does no harm, so earlier ones can be read again later.
    std::string wait(std::size_t count = 1)
    {
        std::unique_lock lock(m_mutex);
        if (!m_arrived.wait_for(
                lock, std::chrono::seconds(30), [&] { return m_replies.size() >= count; }))
            return "no answer";
        return m_replies[count - 1];
    }
    std::size_t count()
    {
        std::lock_guard lock(m_mutex);
        return m_replies.size();
    }
    // The index counts from 0, unlike the count of wait(). Call it after a wait() that covers the
    // reply, since at() throws for one that has not arrived.
    std::thread::id thread(std::size_t index)
    {
        std::lock_guard lock(m_mutex);
        return m_threads.at(index);
    }

private:
    // Guards both lists. They grow together under one lock, so entry i of each belongs to the same
    // reply.
    std::mutex m_mutex;
    std::condition_variable m_arrived;
    std::vector<std::string> m_replies;
    std::vector<std::thread::id> m_threads;
};

class Commands : public RouterTest {
protected:
    /// Handles the call and waits for its answer.
    std::string invoke(std::string_view name, const char* args)
    {
        Waiter waiter;
        // A false return means that the name is no command and the callback is never called, so
        // waiting would only run into the time limit.
        if (!commands::handle(m_state, name, json_of(args), waiter.answer()))
            return "not handled";
        return waiter.wait();
    }
};

TEST_F(Commands, NamesAreMatchedWholeAndByteForByte)
{
    // Each name differs from a real command by case, a space, a missing or an extra byte, or is a
    // name that this handler does not serve. The explicit length 9 keeps the trailing NUL in the
    // view; built from the plain literal it would end after eight characters and equal the real
    // name.
    for (const std::string_view name : std::initializer_list<std::string_view> { "API_CALL",
             "api_call ", " api_call", "api_cal", "Account_logo", "account_logo\n",
             std::string_view("api_call\0", 9), "", "status", "notification.notify" }) {
        // A refused name must leave the callback untouched, so that the caller can still give the
        // one answer itself.
        bool answered = false;
        EXPECT_FALSE(commands::handle(m_state, name, json_of(R"({"id":"x","method":"GET"})"),
            [&answered](Reply) { answered = true; }))
            << name;
        EXPECT_FALSE(answered);
    }
    EXPECT_EQ(commands::not_found_text("API_CALL"), "Befehl nicht gefunden: API_CALL");
}

TEST_F(Commands, AccountLogoIsAnsweredBeforeHandleReturns)
{
    // Filled without a lock, which works only because this command answers on the calling thread,
    // inside handle().
    std::vector<std::string> replies;
    auto record = [&replies](Reply reply) { replies.push_back(reply.text()); };
    const std::thread::id caller = std::this_thread::get_id();
    std::thread::id answered_on;
    auto on_caller = [&](Reply reply) {
        answered_on = std::this_thread::get_id();
        record(std::move(reply));
    };
    // The session is still locked here. The well-formed id gets "locked", while the five malformed
    // arguments after it get the argument error, which shows that arguments are checked before the
    // session.
    EXPECT_TRUE(commands::handle(m_state, "account_logo", json_of(R"({"id":"a"})"), on_caller));
    EXPECT_EQ(answered_on, caller);
    for (const char* args : { "{}", R"({"id":5})", R"({"id":null})", "null", R"(["a"])" })
        EXPECT_TRUE(commands::handle(m_state, "account_logo", json_of(args), record));
    unlock();
    accounts::Account with_logo;
    with_logo.id = "a";
    with_logo.logo = "data:image/png;base64,AAAA";
    accounts::Account without_logo;
    without_logo.id = "b";
    m_state->session->store.accounts = { with_logo, without_logo };
    // Only the exact id "a" yields a logo. An account without one, an id in other case and an
    // empty id all answer null with ok true, so a caller cannot tell an unknown account from one
    // without a logo.
    for (const char* args : { R"({"id":"a"})", R"({"id":"b"})", R"({"id":"A"})", R"({"id":""})" })
        EXPECT_TRUE(commands::handle(m_state, "account_logo", json_of(args), record));

    const std::string bad_id
        = R"({"error":"Befehl account_logo: Argument id fehlt oder ist kein Text","ok":false})";
    EXPECT_EQ(replies,
        (std::vector<std::string> { R"({"error":"locked","ok":false})", bad_id, bad_id, bad_id,
            bad_id, bad_id, R"({"ok":true,"value":"data:image/png;base64,AAAA"})",
            R"({"ok":true,"value":null})", R"({"ok":true,"value":null})",
            R"({"ok":true,"value":null})" }));
}

TEST_F(Commands, ApiCallRunsOnTheBlockingPool)
{
    Waiter waiter;
    // The call has no body member, and none is needed: only method and path are mandatory.
    EXPECT_TRUE(commands::handle(
        m_state, "api_call", json_of(R"({"method":"GET","path":"/api/status"})"), waiter.answer()));
    EXPECT_EQ(waiter.wait(), R"({"ok":true,"value":{"hasStore":false,"unlocked":false}})");
    // thread(0) is readable because wait() has already seen the first reply. A different thread id
    // shows that the job did not run on the caller.
    EXPECT_NE(waiter.thread(0), std::this_thread::get_id());

    struct Case {
        const char* args;
        const char* reply;
    };
    // The method is checked before the path, so null arguments are reported as a missing method. A
    // wrong type counts as missing. The unknown route is reported without its query:
    // "/api/nowhere?x=1" becomes "/api/nowhere". A failing route uses the same envelope as a
    // failing argument.
    const Case cases[] = {
        { R"({"method":"POST","path":"/api/unlock","body":null})",
            R"({"error":"Passphrase fehlt","ok":false})" },
        { R"({"method":"GET","path":"/api/nowhere?x=1"})",
            R"({"error":"Unbekannte Route: GET /api/nowhere","ok":false})" },
        { R"({"path":"/api/status"})",
            R"({"error":"Befehl api_call: Argument method fehlt oder ist kein Text","ok":false})" },
        { R"({"method":1,"path":"/api/status"})",
            R"({"error":"Befehl api_call: Argument method fehlt oder ist kein Text","ok":false})" },
        { R"({"method":"GET","path":["/api/status"]})",
            R"({"error":"Befehl api_call: Argument path fehlt oder ist kein Text","ok":false})" },
        { R"({"method":"GET"})",
            R"({"error":"Befehl api_call: Argument path fehlt oder ist kein Text","ok":false})" },
        { "null",
            R"({"error":"Befehl api_call: Argument method fehlt oder ist kein Text","ok":false})" },
        { R"({"method":"POST","path":"/api/lock","body":{"deep":[[[[]]]]}})",
            R"({"ok":true,"value":{"unlocked":false}})" },
    };
    for (const Case& c : cases)
        EXPECT_EQ(invoke("api_call", c.args), c.reply) << c.args;
}

TEST_F(Commands, ReplyEnvelope)
{
    // Keys come out sorted at every depth, as nlohmann::json keeps its objects ordered by key. The
    // whole replies in these tests can therefore be compared as text, with "error" before "ok" and
    // "ok" before "value".
    EXPECT_EQ(Reply::success(json_of(R"({"b":1,"a":[{"d":1,"c":2}]})")).text(),
        R"({"ok":true,"value":{"a":[{"c":2,"d":1}],"b":1}})");
    EXPECT_EQ(
        Reply::failure("Konto unbekannt").text(), R"({"error":"Konto unbekannt","ok":false})");
    // Bytes that are no UTF-8 cannot stop an answer.
    EXPECT_EQ(Reply::failure("Unbekannte Route: GET /\xff").text(),
        "{\"error\":\"Unbekannte Route: GET /\xEF\xBF\xBD\",\"ok\":false}");
}

// The envelope is written without nlohmann's dump, so its dump is the oracle: every byte at
// every place around the eight-byte steps, well- and ill-formed UTF-8, and each kind of value.
TEST_F(Commands, ReplyTextIsTheDumpOfTheEnvelope)
{
    // Indent -1 gives one compact line, false leaves non-ASCII text unescaped, and replace writes
    // U+FFFD for ill-formed bytes where the default handler would throw.
    auto dumped = [](const nlohmann::json& envelope) {
        return envelope.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    };
    std::vector<std::string> texts { "", "a", "Grüße aus Zürich – „Angebot“ 🎉", "\x7f\x7f" };
    // Characters that JSON must escape, their unescaped neighbours, whole sequences of two to four
    // bytes, and ill-formed ones: stray bytes, cut-off sequences, overlong forms, a surrogate and
    // a value above U+10FFFF. The NUL needs the count constructor, because a plain "\0" literal
    // would make an empty string.
    const std::vector<std::string> pieces { "\"", "\\", "\b", "\f", "\n", "\r", "\t",
        std::string(1, '\0'), "\x01", "\x1f", "/", "\x7f", "\xc3\xa4", "\xe2\x80\x9e",
        "\xf0\x9f\x8e\x89", "\xff", "\x80", "\xc0\x80", "\xc3", "\xe2\x80", "\xe0\x80\x80",
        "\xed\xa0\x80", "\xf4\x90\x80\x80", "\xf0\x9f\x8e", "\xc3\x28" };
    // Prefixes of 0 to 17 bytes put each piece at every offset of two eight-byte steps and just
    // past them, also across a step's edge. With nothing after it, a cut-off sequence meets the
    // end of the text, where reading on would leave the buffer.
    for (const std::string& piece : pieces)
        for (std::size_t before = 0; before <= 17; ++before)
            for (std::size_t after : { 0, 1, 7, 9 })
                texts.push_back(std::string(before, 'x') + piece + std::string(after, 'y'));
    // An int counter, since an unsigned char could never reach 256 and the loop would not end.
    // From 0x80 upwards each byte is ill-formed here, because the "a" behind it continues no
    // sequence.
    for (int byte = 0; byte < 256; ++byte)
        texts.push_back("0123456789" + std::string(1, static_cast<char>(byte)) + "abc");
    for (const std::string& text : texts) {
        EXPECT_EQ(Reply::success(text).text(), dumped({ { "ok", true }, { "value", text } }))
            << testing::PrintToString(text);
        EXPECT_EQ(Reply::failure(text).text(), dumped({ { "error", text }, { "ok", false } }))
            << testing::PrintToString(text);
    }
    // The numbers cover the ends of the unsigned and signed 64-bit ranges; the smallest is written
    // as a subtraction because its digits alone do not fit a long long. The last value is an
    // object, as each of its elements is a pair that starts with a string, so ill-formed bytes are
    // tested in keys too.
    const std::vector<nlohmann::json> values { nullptr, true, false, 0, -1, 18446744073709551615ULL,
        -9223372036854775807LL - 1, 0.1, -0.0, 1e300, 2.5e-8, nlohmann::json::object(),
        nlohmann::json::array(),
        json_of(R"({"b":[1,{"z":null,"a":"\u00e4\n"}],"a":{},"\"k":[[]]})"),
        nlohmann::json { { "\xff key", "v" }, { "k\x01", { 1.5, "\xc3" } } } };
    for (const nlohmann::json& value : values)
        EXPECT_EQ(Reply::success(value).text(), dumped({ { "ok", true }, { "value", value } }))
            << value.dump(-1, ' ', true, nlohmann::json::error_handler_t::replace);
}

TEST_F(Commands, AThrowingJobAnswersOurTextAndLeavesTheLockUsable)
{
    unlock();
    // Stands in for the route function. It throws while holding the session lock and after
    // changing the store, so the test sees both what unwinding releases and what stays behind. Its
    // message must appear neither in the reply nor in the report.
    auto throwing = [](router::AppInner& state, const std::string&, const std::string&,
                        const nlohmann::json&) -> Result<nlohmann::json> {
        std::lock_guard lock(state.session_lock);
        state.session->store.contacts.push_back({ "half", "", "done" });
        throw std::runtime_error("secret passphrase master in the message");
    };
    // Capturing starts before the job is handed over and ends after its answer. The exact
    // comparison below therefore also requires the report to be written before the answer is
    // given.
    testing::internal::CaptureStderr();
    Waiter waiter;
    EXPECT_TRUE(commands::detail::handle_with(throwing, m_state, "api_call",
        json_of(R"({"method":"POST","path":"/api/contacts?q=secret","body":{"email":"secret"}})"),
        waiter.answer()));
    EXPECT_EQ(waiter.wait(), R"({"error":"Interner Fehler: Anfrage abgebrochen","ok":false})");
    const std::string reported = testing::internal::GetCapturedStderr();
    // The report has the command, the method and the path, but not the query, the body or the
    // exception's own text.
    EXPECT_EQ(
        reported, "pellora: api_call POST /api/contacts: Interner Fehler: Anfrage abgebrochen\n");

    // The lock is free, and the session is as the request left it.
    EXPECT_EQ(invoke("account_logo", R"({"id":"x"})"), R"({"ok":true,"value":null})");
    // The contact added before the throw is still listed: a failing job is not rolled back. This
    // call also takes the session lock again, on another thread than the test's.
    EXPECT_EQ(invoke("api_call", R"({"method":"GET","path":"/api/contacts"})"),
        R"({"ok":true,"value":{"contacts":[{"email":"done","id":"half","name":""}]}})");
}

// Requests that hang on a silent server hold up no other request.
TEST_F(Commands, StatusAnswersWhileOtherJobsHang)
{
    unlock();
    Waiter hung;
    // Held by pointer so that the test can end the server midway and watch the hanging jobs
    // finish.
    auto silent = std::make_unique<test_fixtures::SilentServer>();
    accounts::Account account;
    account.id = "silent";
    account.imap = { "127.0.0.1", silent->port(), true };
    m_state->session->store.accounts = { account };

    constexpr std::size_t hanging = 64;
    for (std::size_t i = 0; i < hanging; ++i)
        commands::handle(m_state, "api_call",
            json_of(R"({"method":"POST","path":"/api/accounts/test","body":{"id":"silent"}})"),
            hung.answer());
    // Waits up to five seconds (500 times 10 ms) for every job to connect. Before that the status
    // calls could be served while some jobs had not yet started to hang.
    for (int i = 0; i < 500 && silent->connections() < hanging; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(silent->connections(), hanging);

    // With 64 jobs blocked, a pool limited to 64 workers would leave these calls queued, and
    // invoke() would give "no answer".
    for (int i = 0; i < 20; ++i)
        EXPECT_EQ(invoke("api_call", R"({"method":"GET","path":"/api/status"})"),
            R"({"ok":true,"value":{"hasStore":false,"unlocked":true}})");
    EXPECT_EQ(hung.count(), 0u);
    // At least, not exactly: a worker that served the status calls may still be there.
    EXPECT_GE(router::blocking_pool().workers(), hanging);

    // Closing the connections ends the hanging jobs; each answers its failure.
    silent.reset();
    // Asks for reply number 64, so it succeeds only when all the hanging jobs have answered. What
    // they say is not compared.
    EXPECT_NE(hung.wait(hanging), "no answer");
}

// Mail calls held by servers that drip or stream slowly hold up no other request, and each
// ends within its bound.
TEST_F(Commands, StatusAnswersWhileSlowServersHoldMailCallsUntilTheirBounds)
{
    using namespace std::chrono_literals;
    namespace fx = test_fixtures;
    unlock();
    // Set before any call starts; the elapsed time is measured against these same bounds further
    // down.
    tls::detail::ScopedBounds bounds(fx::short_bounds);
    // One way for a server to stall a call. ID in the request is a placeholder for the account's
    // id, and serve enters the server's port in the account field which that request uses.
    struct Kind {
        const char* request;
        fx::Script script;
        std::function<void(accounts::Account&, std::uint16_t)> serve;
    };
    const std::vector<Kind> kinds = {
        // A folder listing answered by status lines that never end.
        { R"({"method":"GET","path":"/api/mailboxes?id=ID"})",
            { fx::send("* OK ready"), fx::expect("a1 LOGIN \"u\" \"p\""), fx::reply_tagged("OK"),
                fx::expect("a2 LIST \"\" *"), fx::send_every("* OK still busy\r\n", 100ms) },
            [](accounts::Account& account, std::uint16_t port) {
                account.imap = { "localhost", port, true };
            } },
        // A synchronisation whose greeting drips.
        { R"({"method":"POST","path":"/api/pop3/sync","body":{"id":"ID"}})",
            { fx::send_paced("+OK POP3 ready\r\n", 1, 100ms) },
            [](accounts::Account& account, std::uint16_t port) {
                account.protocol = "pop3";
                account.pop3 = accounts::HostPort { "localhost", port, true };
            } },
        // A send whose EHLO answer never ends.
        { R"({"method":"POST","path":"/api/send","body":{"id":"ID","to":"bob@example.org"}})",
            { fx::send("220 ready"), fx::expect("EHLO localhost"),
                fx::send_every("250-localhost\r\n", 100ms) },
            [](accounts::Account& account, std::uint16_t port) {
                account.smtp = { "localhost", port, true };
            } },
    };
    constexpr std::size_t per_kind = 4;
    std::vector<std::unique_ptr<fx::ScriptedServer>> servers;
    std::vector<nlohmann::json> calls;
    for (const Kind& kind : kinds) {
        for (std::size_t i = 0; i < per_kind; ++i) {
            // Each call gets a server and an account of its own, three kinds times four. The
            // server is added before the id is formed, so the ids run from slow1 to slow12.
            servers.push_back(
                std::make_unique<fx::ScriptedServer>(fx::ServerMode::Tls, kind.script));
            accounts::Account account;
            account.id = "slow" + std::to_string(servers.size());
            account.address = "anna@example.com";
            account.auth = { "u", "p" };
            kind.serve(account, servers.back()->port());
            m_state->session->store.accounts.push_back(account);
            std::string request = kind.request;
            // The search is case-sensitive, so it passes over the lower-case "id" key and finds
            // the placeholder. It changes a copy, leaving the kind's request intact for the next
            // round.
            request.replace(request.find("ID"), 2, account.id);
            calls.push_back(json_of(request));
        }
    }

    Waiter held;
    const auto started = std::chrono::steady_clock::now();
    for (const nlohmann::json& call : calls)
        commands::handle(m_state, "api_call", call, held.answer());
    // Throughout, the status answers at once, also after the first calls ended.
    std::size_t answered_while_held = 0;
    // The time limit ends the loop even if a call never returns; the upper check on the elapsed
    // time then fails instead of the test polling on.
    while (held.count() < calls.size()
        && std::chrono::steady_clock::now() - started < 10s * fx::slowdown) {
        const auto asked = std::chrono::steady_clock::now();
        EXPECT_EQ(invoke("api_call", R"({"method":"GET","path":"/api/status"})"),
            R"({"ok":true,"value":{"hasStore":false,"unlocked":true}})");
        EXPECT_LT(std::chrono::steady_clock::now() - asked, 200ms * fx::slowdown);
        ++answered_while_held;
        std::this_thread::sleep_for(20ms);
    }
    const auto elapsed = std::chrono::steady_clock::now() - started;
    // Guards against an empty success: had the calls failed at once, the loop would have run a few
    // times at most and shown nothing about held workers.
    EXPECT_GT(answered_while_held, 20u);
    // The lower limit shows that the calls were really held for their bound, the upper that the
    // bound covers the whole operation. Data keeps coming every 100 ms, so a limit on each single
    // read would never be reached.
    EXPECT_GE(elapsed, fx::short_bounds.operation - 50ms);
    EXPECT_LT(elapsed, fx::short_bounds.operation + fx::bound_margin);
    // Every call has to end with the same text, so it does not matter in which order the replies
    // arrived.
    for (std::size_t i = 1; i <= calls.size(); ++i)
        EXPECT_EQ(
            held.wait(i), R"({"error":")" + std::string(tls::text_too_slow) + R"(","ok":false})");
}

TEST(BlockingPool, GrowsWithDemandAndRetiresIdleWorkers)
{
    router::BlockingPool pool(std::chrono::milliseconds(50));
    std::promise<void> release;
    // Shared, because each job needs its own copy to wait on, and a plain future can only be
    // moved.
    std::shared_future<void> released = release.get_future().share();
    std::atomic<int> done { 0 };
    constexpr int jobs = 40;
    for (int i = 0; i < jobs; ++i)
        EXPECT_TRUE(pool.submit([released, &done] {
            released.wait();
            ++done;
        }));
    // Exact, since no job can finish before the release: no worker falls idle in between, and each
    // of the 40 submissions needs a new one.
    EXPECT_EQ(pool.workers(), static_cast<std::size_t>(jobs));
    release.set_value();
    // Gives the workers up to five seconds to finish and then pass their 50 ms of idling. Each
    // counts its job before it can retire, so done is complete once none is left.
    for (int i = 0; i < 500 && pool.workers() > 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(done, jobs);
    EXPECT_EQ(pool.workers(), 0u);

    // An idle worker takes the next job instead of a new thread.
    router::BlockingPool lasting(std::chrono::seconds(30));
    std::promise<void> first;
    ASSERT_TRUE(lasting.submit([&first] { first.set_value(); }));
    first.get_future().wait();
    // The first job sets its promise while still running, so its worker may not be idle yet when
    // the wait returns. Submitting right away could start a second thread and break the count of
    // one.
    for (int i = 0; i < 500 && lasting.idle_workers() == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    std::promise<void> second;
    ASSERT_TRUE(lasting.submit([&second] { second.set_value(); }));
    second.get_future().wait();
    EXPECT_EQ(lasting.workers(), 1u);
}

TEST(BlockingPool, ThrowingJobsKeepTheWorkerAndEndingWaitsForJobs)
{
    std::atomic<int> ran { 0 };
    {
        // The inner scope ends the pool before ran is read. The sleep in the jobs makes it likely
        // that some are still running or queued then, so the count of ten holds only if the
        // destructor waits for them.
        router::BlockingPool pool;
        for (int i = 0; i < 10; ++i)
            pool.submit([&ran] {
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
                // Counted before the throw, so all ten show up. An exception that left a worker's
                // thread would end the whole process.
                ++ran;
                throw std::runtime_error("job failed");
            });
    }
    EXPECT_EQ(ran, 10);
}

TEST(Notification, FacilityAnswersItsThreeOperations)
{
    // Both lists are filled without a lock or a wait, as this facility delivers and answers inside
    // handle().
    std::vector<commands::notification::Notice> delivered;
    std::vector<std::string> replies;
    auto deliver
        = [&](const commands::notification::Notice& notice) { delivered.push_back(notice); };
    auto record = [&](Reply reply) { replies.push_back(reply.text()); };
    using namespace commands::notification;
    EXPECT_TRUE(handle(permission_query, nullptr, deliver, record));
    EXPECT_TRUE(handle(permission_request, nullptr, deliver, record));
    EXPECT_TRUE(handle(
        notify, json_of(R"({"title":"Pellora","body":"1 neue Nachricht"})"), deliver, record));
    // A title of the wrong type and a missing body are no error here: the notice is still
    // delivered, with an empty title, and answered as a success.
    EXPECT_TRUE(handle(notify, json_of(R"({"title":5})"), deliver, record));
    // Names outside the three operations return false and add nothing, which is why four replies
    // and two notices are expected below.
    EXPECT_FALSE(handle("notification.register", nullptr, deliver, record));
    EXPECT_FALSE(handle("api_call", nullptr, deliver, record));
    EXPECT_EQ(replies,
        (std::vector<std::string> { R"({"ok":true,"value":true})",
            R"({"ok":true,"value":"granted"})", R"({"ok":true,"value":null})",
            R"({"ok":true,"value":null})" }));
    ASSERT_EQ(delivered.size(), 2u);
    EXPECT_EQ(delivered[0].title, "Pellora");
    EXPECT_EQ(delivered[0].body, "1 neue Nachricht");
    EXPECT_EQ(delivered[1].title, "");
}

}

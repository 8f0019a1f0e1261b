#include "shell/bridge.h"
#include "shell/data_dir.h"
#include "shell/hooks.h"
#include "shell/notify.h"
#include "shell/shell.h"

#include "router/pool.h"
#include "router/session.h"

#include <gtk/gtk.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <pthread.h>
#include <unistd.h>

namespace shell {

namespace {

    constexpr std::size_t config_stack_size = 8 * 1024 * 1024;
    constexpr const char* config_thread_name = "pellora-config";

    constexpr int exit_startup_failed = 101;

    [[noreturn]] void fail_startup(const std::string& line)
    {
        std::fprintf(stderr, "%s\n", line.c_str());
        std::fflush(stderr);
        _exit(exit_startup_failed);
    }

    struct ConfigJob {
        std::optional<Result<Config>> result;
    };

    void* build_config_thread(void* data)
    {
        pthread_setname_np(pthread_self(), config_thread_name);
        static_cast<ConfigJob*>(data)->result.emplace(build_config());
        return nullptr;
    }

    /// The configuration, built on a thread of its own with an 8 MiB stack.
    Config config_from_thread()
    {
        pthread_attr_t attributes;
        pthread_attr_init(&attributes);
        int error = pthread_attr_setstacksize(&attributes, config_stack_size);
        ConfigJob job;
        pthread_t thread {};
        if (error == 0)
            error = pthread_create(&thread, &attributes, build_config_thread, &job);
        pthread_attr_destroy(&attributes);
        if (error != 0)
            fail_startup(
                std::string("unable to create thread with 8MiB stack: ") + std::strerror(error));
        pthread_join(thread, nullptr);
        if (!job.result || !*job.result)
            fail_startup("Erstellen der Shell-Konfiguration fehlgeschlagen: "
                + (job.result ? job.result->error() : std::string("kein Ergebnis")));
        return std::move(**job.result);
    }

    std::string display_failure()
    {
        const char* display = std::getenv("DISPLAY");
        std::string text = "Fehler beim Start der Pellora-App: cannot open display";
        if (display && *display)
            text.append(": ").append(display);
        return text;
    }

    /// The start-up hook: the data directory, then the shared state.
    void startup_hook(Shell& shell, const std::string& dir)
    {
        create_data_dir(dir);
        const std::string store = (std::filesystem::path(dir) / "accounts.json").string();
        shell.register_state(std::make_shared<router::AppInner>(store));
    }

}

TestHooks& test_hooks()
{
    static TestHooks hooks;
    return hooks;
}

void on_main(std::function<void()> work)
{
    auto* job = new std::function<void()>(std::move(work));
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
            (*static_cast<std::function<void()>*>(data))();
            return G_SOURCE_REMOVE;
        },
        job, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

Shell::Shell(Config config)
    : m_config(std::move(config))
{
}

void Shell::handle_message(
    std::string_view channel, GBytes* message, std::function<void(Outcome)> respond)
{
    gsize size = 0;
    const char* data = static_cast<const char*>(g_bytes_get_data(message, &size));
    auto call = std::make_shared<Result<bridge::Call>>(
        bridge::read_call(std::string_view(data, size), m_config.key));
    if (!*call) {
        on_main([call, respond]() { respond(Outcome { true, call->error() }); });
        return;
    }
    const std::uint64_t life = m_page_life.load();
    auto answer = [=, this, channel = std::string(channel)](commands::Reply reply) {
        auto text = std::make_shared<std::string>(reply.text());
        on_main([=, this]() {
            // Only the page that asked gets the answer: that one died with its web process,
            // and the page loaded since never asked.
            if (life != m_page_life.load()) {
                respond(Outcome { false, {}, true });
                return;
            }
            const TestHooks& hooks = test_hooks();
            if (hooks.bridge_call)
                hooks.bridge_call(channel, (*call)->command, (*call)->args, *text);
            respond(Outcome { false, std::move(*text) });
        });
    };
    // api_call only hands the request to the pool, which may as well happen here; the other
    // commands run where the page's calls are delivered: account_logo answers at once, a
    // notification starts its D-Bus call on the main loop.
    if ((*call)->command == commands::api_call) {
        bridge::dispatch(m_state, **call, notify::deliver, answer);
        return;
    }
    on_main([this, call, answer]() { bridge::dispatch(m_state, **call, notify::deliver, answer); });
}

void run()
{
    Shell shell(config_from_thread());
    g_set_prgname(notify::executable_name().c_str());
    if (!gtk_init_check(nullptr, nullptr))
        fail_startup(display_failure());
    g_set_application_name(shell.config().title.c_str());

    // The shell keeps its web view's data in the same directory that the hook creates
    // before the main loop delivers anything to the web view.
    const std::string dir = app_data_dir(process_environment());
    shell.create_window(dir);
    startup_hook(shell, dir);
    gtk_main();

    // Nothing of the program's own runs at exit: requests in flight are cut off with the
    // process, and the pool's workers are not waited for.
    std::fflush(stdout);
    std::fflush(stderr);
    _exit(0);
}

}

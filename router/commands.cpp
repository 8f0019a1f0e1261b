/*
 * Answers the page's commands and turns each answer into JSON text. handle supplies router::route
 * as the dispatcher to handle_with, which answers account_logo on the calling thread and packs
 * api_call into a job for the blocking pool. The job runs run_api_call, which needs a text method
 * and a text path before it dispatches, and makes one Reply out of a result, an error or an
 * exception. Reply::text then wraps the payload in its envelope with the recursive write_json. A
 * handler that returns false has not called the answer, so the caller still has to.
 */
#include "router/commands.h"

#include "router/fields.h"
#include "router/pool.h"
#include "router/route.h"

#include "core/json_reader.h"
#include "core/utf8.h"

#include <cstdio>
#include <utility>

namespace commands {

namespace {

    constexpr std::string_view text_not_found = "Befehl nicht gefunden: ";
    constexpr std::string_view text_no_state = "Anwendungszustand nicht registriert";
    constexpr std::string_view text_job_failed = "Interner Fehler: Anfrage abgebrochen";
    constexpr std::string_view text_not_started = "Interner Fehler: Anfrage nicht gestartet";

    // One wording covers both an absent argument and one of another type, because text_argument
    // gives null for either and the callers cannot tell them apart.
    std::string bad_argument_text(std::string_view command, std::string_view argument)
    {
        std::string text = "Befehl ";
        text.append(command)
            .append(": Argument ")
            .append(argument)
            .append(" fehlt oder ist kein Text");
        return text;
    }

    /// The argument's text, or nothing when the arguments hold no such text.
    const std::string* text_argument(const nlohmann::json& args, std::string_view name)
    {
        const nlohmann::json* value = fields::field(args, name);
        // The pointer leads into the JSON value itself, not to a copy, so it may be used only as
        // long as the arguments live.
        return value && value->is_string() ? &value->get_ref<const std::string&>() : nullptr;
    }

    /// Names the failed request by its route alone: the path and body may carry secrets.
    void report_failure(std::string_view method, std::string_view path, std::string_view text)
    {
        const router::RouteEntry* entry = router::find_route(method, path);
        const std::string name = entry ? std::string(entry->method) + " " + std::string(entry->path)
                                       : std::string("(keine Route)");
        // The text is a string_view, which need not end in a zero byte, so its length is passed
        // along through the precision.
        std::fprintf(stderr, "pellora: api_call %s: %.*s\n", name.c_str(),
            static_cast<int>(text.size()), text.data());
    }

    void write_string(const std::string& text, std::string& out)
    {
        // Ill-formed text is rare here: nlohmann's own replacement, whatever it makes of it.
        if (!utf8::is_valid(text)) {
            // The dump of a JSON string brings its own quotes, so none are added around it.
            out += nlohmann::json(text).dump(
                -1, ' ', false, nlohmann::json::error_handler_t::replace);
            return;
        }
        json_reader::write_string(out, text);
    }

    /// About the size of the value's text, less its escapes: one allocation for the answer.
    std::size_t size_hint(const nlohmann::json& value)
    {
        // Every level starts with 2 for its quotes or brackets. For {"ok":true} this gives 2 + (2
        // + 4 + (2 + 8)) = 18 for a text of 11 bytes. An estimate that falls short costs a further
        // allocation, never wrong output.
        std::size_t size = 2;
        if (value.is_string()) {
            size += value.get_ref<const std::string&>().size();
        } else if (value.is_object()) {
            for (const auto& [key, item] : value.items())
                size += key.size() + 4 + size_hint(item);
        } else if (value.is_array()) {
            for (const nlohmann::json& item : value)
                size += 1 + size_hint(item);
        } else {
            size += 8;
        }
        return size;
    }

    // Writes what nlohmann's dump(-1, ' ', false, replace) writes, straight from the value: a
    // message answer is megabytes of text, which the dump checks and copies byte by byte
    // through a small buffer, after the envelope around it had copied the whole value.
    void write_json(const nlohmann::json& value, std::string& out)
    {
        switch (value.type()) {
        case nlohmann::json::value_t::string:
            write_string(value.get_ref<const std::string&>(), out);
            return;
        case nlohmann::json::value_t::object: {
            out += '{';
            bool first = true;
            // The object is a sorted map in nlohmann's default type, so the keys come out in
            // ascending byte order without sorting here.
            for (const auto& [key, item] : value.items()) {
                if (!first)
                    out += ',';
                first = false;
                write_string(key, out);
                out += ':';
                write_json(item, out);
            }
            out += '}';
            return;
        }
        case nlohmann::json::value_t::array: {
            out += '[';
            bool first = true;
            for (const nlohmann::json& item : value) {
                if (!first)
                    out += ',';
                first = false;
                write_json(item, out);
            }
            out += ']';
            return;
        }
        default:
            // Numbers, booleans, null: a few bytes, in nlohmann's own number format.
            out += value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
        }
    }

    void run_api_call(const detail::Dispatch& dispatch, router::AppInner& state,
        const nlohmann::json& args, const Answer& answer)
    {
        const std::string* method = text_argument(args, "method");
        if (!method) {
            answer(Reply::failure(bad_argument_text(api_call, "method")));
            return;
        }
        const std::string* path = text_argument(args, "path");
        if (!path) {
            answer(Reply::failure(bad_argument_text(api_call, "path")));
            return;
        }
        // The body is optional: without one the dispatcher gets a JSON null. Its value lives in
        // args, which the running job keeps alive.
        const nlohmann::json* body = fields::field(args, "body");
        static const nlohmann::json null_body;
        // Wrapping the call in a lambda turns an exception into an ordinary failed Result, so both
        // kinds of failure leave through the single answer below. That answer stands outside the
        // try: an exception thrown by it is not taken for a failed dispatch and does not cause a
        // second answer.
        Result<nlohmann::json> result = [&]() -> Result<nlohmann::json> {
            try {
                return dispatch(state, *method, *path, body ? *body : null_body);
            } catch (...) {
                report_failure(*method, *path, text_job_failed);
                return fail(text_job_failed);
            }
        }();
        answer(result ? Reply::success(std::move(*result))
                      : Reply::failure(std::move(result).error()));
    }

}

Reply Reply::success(nlohmann::json value) { return Reply { true, std::move(value) }; }

// Parentheses matter here: with braces nlohmann may build a one-element array instead of a string.
Reply Reply::failure(std::string text) { return Reply { false, nlohmann::json(std::move(text)) }; }

std::string Reply::text() const
{
    // Keys in ascending byte order, as in every answer: "error" < "ok" < "value".
    std::string text;
    // The 24 covers the envelope, which adds 20 bytes around a value and 21 around an error.
    text.reserve(size_hint(payload) + 24);
    if (ok) {
        text = R"({"ok":true,"value":)";
        write_json(payload, text);
        text += '}';
    } else {
        text = R"({"error":)";
        write_json(payload, text);
        text += R"(,"ok":false})";
    }
    return text;
}

std::string not_found_text(std::string_view name)
{
    std::string text(text_not_found);
    text.append(name);
    return text;
}

bool handle(std::shared_ptr<router::AppInner> state, std::string_view name, nlohmann::json args,
    Answer answer)
{
    return detail::handle_with(
        router::route, std::move(state), name, std::move(args), std::move(answer));
}

namespace detail {

    bool handle_with(const Dispatch& dispatch, std::shared_ptr<router::AppInner> state,
        std::string_view name, nlohmann::json args, Answer answer)
    {
        // The bare name is the command constant; the function of the same name is reached below as
        // router::account_logo.
        if (name == account_logo) {
            if (!state) {
                answer(Reply::failure(std::string(text_no_state)));
                return true;
            }
            const std::string* id = text_argument(args, "id");
            if (!id) {
                answer(Reply::failure(bad_argument_text(account_logo, "id")));
                return true;
            }
            auto logo = router::account_logo(*state, *id);
            // There are three outcomes: an error becomes a failure, a logo becomes its value, and
            // an account without one is a success with the value null.
            if (!logo)
                answer(Reply::failure(std::move(logo).error()));
            else
                answer(Reply::success(*logo ? nlohmann::json(**logo) : nlohmann::json()));
            return true;
        }
        if (name != api_call)
            return false;
        // The job takes the original by move, so this copy is what remains to answer with when the
        // pool refuses the job. Only one of the two is used for a given command.
        Answer refused = answer;
        // The job can outlive this call, so it owns all it needs: a copy of the dispatcher, a
        // share of the state and the moved arguments. The name is a mere view and is left out.
        auto job = [dispatch, state = std::move(state), args = std::move(args),
                       answer = std::move(answer)]() {
            if (!state) {
                answer(Reply::failure(std::string(text_no_state)));
                return;
            }
            run_api_call(dispatch, *state, args, answer);
        };
        if (!router::blocking_pool().submit(std::move(job)))
            refused(Reply::failure(std::string(text_not_started)));
        // True means that the name was recognised, not that the request succeeded; a refused job
        // returns it as well.
        return true;
    }

}

namespace notification {

    bool handle(std::string_view name, const nlohmann::json& args,
        const std::function<void(const Notice&)>& deliver, const Answer& answer)
    {
        if (name == permission_query) {
            answer(Reply::success(true));
        } else if (name == permission_request) {
            answer(Reply::success("granted"));
        } else if (name == notify) {
            // The notice is handed over before the answer, so the page hears of success only once
            // deliver has returned.
            deliver(Notice { fields::sstr(args, "title"), fields::sstr(args, "body") });
            answer(Reply::success(nullptr));
        } else {
            return false;
        }
        return true;
    }

}

}

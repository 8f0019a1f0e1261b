// One attachment of a message as a data URI for the preview, or saved as a file in the
// user's Downloads folder. Both take the message afresh and leave its read state alone.

#include "router/routes.h"

#include "core/base64.h"
#include "core/fs.h"
#include "core/localstore.h"
#include "core/message.h"
#include "core/utf8.h"
#include "router/mail_fields.h"
#include "router/mail_session.h"

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <unistd.h>

namespace router::routes {

namespace {

    constexpr std::string_view default_content_type = "application/octet-stream";
    constexpr std::string_view unnamed_file = "anhang";
    constexpr std::string_view downloads = "Downloads";

    Result<message::RawAttachment> take_attachment(const Request& request)
    {
        const accounts::Account account = TRY(body_account(request));
        const std::uint32_t uid = TRY(mail_fields::body_uid(request.body));
        const std::size_t index = mail_fields::attachment_index(request.body);
        std::vector<std::uint8_t> raw;
        if (accounts::is_pop3(account)) {
            const LocalStore store = TRY(local_store(request.state, account));
            raw = TRY(localstore::read_raw(store.key, store.dir, uid));
        } else {
            std::string mailbox = fields::sstr(request.body, "mailbox");
            raw = TRY(message::fetch_raw(account, mailbox.empty() ? "INBOX" : mailbox, uid));
        }
        return message::attachment_from_raw(raw, index);
    }

    std::filesystem::path download_folder()
    {
        const char* home = std::getenv("HOME");
        const std::optional<std::string> base = home ? fields::path_part(home) : std::nullopt;
        return std::filesystem::path(base ? *base : std::string(".")) / downloads;
    }

    /// The name split for numbering: "a.tar.gz" into "a.tar" and ".gz", "archiv." into
    /// "archiv" and ".", ".profile" stays whole; "." and ".." have no stem of their own.
    std::pair<std::string, std::string> stem_and_extension(const std::string& name)
    {
        if (name == "." || name == "..")
            return { std::string(unnamed_file), std::string() };
        const std::size_t dot = name.rfind('.');
        if (dot == std::string::npos || dot == 0)
            return { name, std::string() };
        return { name.substr(0, dot), name.substr(dot) };
    }

    Result<void> write_all(int fd, std::span<const std::uint8_t> data)
    {
        while (!data.empty()) {
            const ssize_t written = ::write(fd, data.data(), data.size());
            if (written < 0) {
                if (errno == EINTR)
                    continue;
                return fail(fs::os_error_text(errno));
            }
            data = data.subspan(static_cast<std::size_t>(written));
        }
        return {};
    }

    /// Creates the first free candidate and writes the data into it. The file is created
    /// exclusively and never through a symbolic link, so neither an entry that appears
    /// after the name was chosen nor a planted link is ever written to, and two saves of
    /// one name at once get two files.
    Result<std::string> save_new_file(const std::filesystem::path& folder, const std::string& name,
        std::span<const std::uint8_t> data)
    {
        const auto [stem, extension] = stem_and_extension(name);
        std::filesystem::path candidate = folder / name;
        for (std::uint64_t n = 1;; ++n) {
            int fd = -1;
            do
                fd = ::open(
                    candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
            while (fd < 0 && errno == EINTR);
            if (fd >= 0) {
                Result<void> written = write_all(fd, data);
                if (::close(fd) != 0 && written)
                    written = fail(fs::os_error_text(errno));
                if (!written)
                    return fail(std::move(written).error());
                return utf8::make_valid(candidate.string());
            }
            if (errno != EEXIST)
                return fail(fs::os_error_text(errno));
            candidate = folder / (stem + " (" + std::to_string(n) + ")" + extension);
        }
    }

}

Result<nlohmann::json> post_attachment_data(const Request& request)
{
    const message::RawAttachment attachment = TRY(take_attachment(request));
    // The content type is a token pair (ASCII) or empty.
    std::string uri = "data:";
    uri += attachment.content_type.empty() ? default_content_type : attachment.content_type;
    uri += ";base64,";
    uri += base64::encode(attachment.data);
    return nlohmann::json { { "dataUri", std::move(uri) } };
}

Result<nlohmann::json> post_attachment_save(const Request& request)
{
    const message::RawAttachment attachment = TRY(take_attachment(request));
    std::string name = mail_fields::safe_name(attachment.name);
    if (name.find_first_not_of(' ') == std::string::npos)
        name = unnamed_file;
    const std::filesystem::path folder = download_folder();
    // A folder that cannot be made shows in the error of the file's creation.
    (void)fs::create_dirs(folder.string());
    const std::string path = TRY(save_new_file(folder, name, attachment.data));
    return nlohmann::json { { "name", std::move(name) }, { "ok", true }, { "path", path } };
}

}

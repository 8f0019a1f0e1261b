#include "core/gmime_init.h"

#include <gmime/gmime.h>
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace {

// First use from many threads at once: every thread must find GMime ready (its charset
// and header tables are built by the initialisation) and decode the same subject.
TEST(GmimeInit, ConcurrentFirstUseParsesEverywhere)
{
    const std::string raw = "Subject: =?UTF-8?Q?Gr=C3=BC=C3=9Fe?=\r\n\r\nText\r\n";
    std::atomic<bool> go { false };
    std::atomic<int> decoded { 0 };
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i)
        threads.emplace_back([&] {
            while (!go)
                std::this_thread::yield();
            gmime_init::ensure();
            GMimeStream* stream = g_mime_stream_mem_new_with_buffer(raw.data(), raw.size());
            GMimeParser* parser = g_mime_parser_new_with_stream(stream);
            GMimeMessage* message = g_mime_parser_construct_message(parser, nullptr);
            if (message && std::string(g_mime_message_get_subject(message)) == "Grüße")
                ++decoded;
            if (message)
                g_object_unref(message);
            g_object_unref(parser);
            g_object_unref(stream);
        });
    go = true;
    for (std::thread& thread : threads)
        thread.join();
    EXPECT_EQ(decoded, 8);
}

}

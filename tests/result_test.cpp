#include "core/result.h"

#include <gtest/gtest.h>
#include <memory>

namespace {

Result<int> parse_digit(char c)
{
    if (c < '0' || c > '9')
        return fail(std::string("not a digit: ") + c);
    return c - '0';
}

Result<int> sum_two(char a, char b)
{
    int x = TRY(parse_digit(a));
    int y = TRY(parse_digit(b));
    return x + y;
}

Result<void> check(bool ok)
{
    if (!ok)
        return fail("nope");
    return {};
}

Result<int> after_check(bool ok)
{
    TRY(check(ok));
    return 1;
}

Result<std::unique_ptr<int>> boxed() { return std::make_unique<int>(7); }

Result<int> unbox()
{
    auto box = TRY(boxed());
    return *box;
}

}

TEST(Result, TryPropagatesFirstError)
{
    EXPECT_EQ(*sum_two('3', '4'), 7);
    auto bad = sum_two('x', 'y');
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error(), "not a digit: x");
}

TEST(Result, VoidResultAndMoveOnlyValues)
{
    EXPECT_TRUE(after_check(true));
    EXPECT_EQ(after_check(false).error(), "nope");
    EXPECT_EQ(*unbox(), 7);
}

TEST(Result, ValueOfAnErrorStopsDebugBuilds)
{
#ifdef NDEBUG
    GTEST_SKIP() << "assertions are compiled out of this build";
#else
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH((void)*sum_two('x', '1'), "Result::value\\(\\) on an error");
    EXPECT_DEATH(check(false).value(), "Result::value\\(\\) on an error");
#endif
}

TEST(Result, FailTakesViewsLiteralsAndOwnedTexts)
{
    std::string owned = "owned";
    std::string_view view = "view";
    EXPECT_EQ(Result<int>(fail(owned)).error(), "owned");
    EXPECT_EQ(Result<int>(fail(view)).error(), "view");
    EXPECT_EQ(Result<int>(fail("literal")).error(), "literal");
    EXPECT_EQ(Result<int>(fail(std::move(owned))).error(), "owned");
}

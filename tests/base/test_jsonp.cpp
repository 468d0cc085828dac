/*
 * Runs jsonpWrap over callback names on both sides of its rule, expecting the body wrapped as a
 * call or returned alone.
 */
#include <gtest/gtest.h>

#include "base/jsonp.h"

TEST(Jsonp, CallbackRule) {
    struct Case {
        std::string callback;
        bool wrapped;
    } cases[] = {
        {"cb", true},
        {"jQuery1234_5678", true},
        {"a.b$c", true},
        {std::string(128, 'x'), true},
        {std::string(129, 'x'), false},
        {std::string(200, 'x'), false},
        {"", false},
        {"<script>", false},
        {"x(alert(1))//", false},
        {"a b", false},
        {"a\r\nb", false},
        {"caf\xc3\xa9", false},
    };
    for (const auto& c : cases) {
        const auto out = jsonpWrap(uniString::utf8(c.callback), "{}").toStdString();
        // A refused callback raises no error: "cb" gives cb({}), while "<script>" gives a plain
        // {}.
        EXPECT_EQ(out, c.wrapped ? c.callback + "({})" : std::string("{}")) << c.callback;
    }
}

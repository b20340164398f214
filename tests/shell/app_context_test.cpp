// The window's content security policy, written out as the page must receive it: a change to the
// sources or their order shows here as a difference in the text.
#include <gtest/gtest.h>

#include "shell/app_context.hpp"

TEST(AppContext, WindowPolicyIsTheFixedThreeDirectiveText) {
  const qv::shell::EmbeddedFile files[] = {{"/index.html", nullptr, 0, 0}};
  const auto ctx = qv::shell::build_app_context(files);
  EXPECT_EQ(ctx.window_csp,
            "default-src 'self' quorrelin:; img-src 'self' asset: data: blob:; media-src 'self' asset: blob: data:");
}

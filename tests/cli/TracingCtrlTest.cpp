// --trace wraps the DVR control: what the session asks of the control after a refusal (the
// DVR's wait and cause, whether the login has ended) must come from the real one.
#include <gtest/gtest.h>

#include <cstdio>

#include "cli/TracingCtrl.h"
#include "dvr/LinkCodec.h"

namespace kes::cli {
namespace {

class ThrottledCtrl final : public SerialPortCtrl {
  public:
    void Login(const std::string&, uint16_t, const std::string&, const std::string&) override {}
    void Logout() override {}
    void OpenSerialPort(const SerialSettings&) override {}
    void CloseSerialPort() override {}
    int16_t SendData(const uint8_t*, uint32_t) override { return 0; }
    void SetEventSink(DvrEvents*) override {}
    DvrErrorDetail LastErrorDetail() const override {
        return {link::content::kLoginThrottled, 473000, "too many failed logins"};
    }
    bool LoginEnded() const override { return true; }
};

TEST(TracingCtrl, KeepsTheDvrsWaitAndTheLoginsEnd) {
    ThrottledCtrl inner;
    std::FILE* sink = std::tmpfile();
    ASSERT_NE(sink, nullptr);
    TracingCtrl traced(inner, sink);
    const DvrErrorDetail detail = traced.LastErrorDetail();
    EXPECT_EQ(detail.code, link::content::kLoginThrottled);
    EXPECT_EQ(detail.retryAfterMs, 473000u);
    EXPECT_EQ(detail.cause, "too many failed logins");
    EXPECT_TRUE(traced.LoginEnded());
    std::fclose(sink);
}

}  // namespace
}  // namespace kes::cli

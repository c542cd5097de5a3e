#pragma once
// The store tests start on a fresh chassis (tests/device/DeviceFixture.h) in
// a fixed time zone, and share a few document helpers.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <functional>
#include <string>

#include "params/store/CBaseStoreParam.h"
#include "tests/device/DeviceFixture.h"

namespace storetest {

using Json = CBaseStoreParam::Json;
using zelvotest::LogCapture;

// The id of the JSON type error a call raises, 0 when none.
inline int typeErrorId(const std::function<void()>& f) {
    try {
        f();
    } catch (const Json::type_error& e) {
        return e.id;
    }
    return 0;
}

// The byte text of a zero-padded text in a field of `width` bytes.
inline std::string paddedText(const std::string& text, size_t width) {
    std::string field = text;
    field.resize(width, '\0');
    return CBaseStoreParam::stringToText(field);
}

class StoreTest : public devtest::ChassisTest {
protected:
    void SetUp() override {
        const char* tz = getenv("TZ");
        m_hadTz = tz != nullptr;
        if (tz) m_previousTz = tz;
        setenv("TZ", "EST5", 1);  // UTC-5, no daylight saving
        tzset();
        ChassisTest::SetUp();
    }
    void TearDown() override {
        ChassisTest::TearDown();
        if (m_hadTz) {
            setenv("TZ", m_previousTz.c_str(), 1);
        } else {
            unsetenv("TZ");
        }
        tzset();
    }

private:
    bool m_hadTz = false;
    std::string m_previousTz;
};

}  // namespace storetest

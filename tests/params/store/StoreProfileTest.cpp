/*
 * Checks how two groups of settings go into a JSON document and come back: a fixed profile that
 * decides whether a document is accepted, and the security settings held by the device model. The
 * security cases set values on the live model, save them, replace the model with a new instance
 * and load into that, so what is read back comes from the document or from the defaults. A missing
 * part is refused or skipped; a wrongly typed one throws.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "device/CDeviceSecurityInfo.h"
#include "params/store/CStoreProfile.h"
#include "params/store/CStoreSecuityParam.h"
#include "tests/params/store/StoreFixture.h"

using namespace storetest;

TEST(StoreProfile, SavesExactlyTheThreeFixedValues) {
    // The "old" member is gone from the dump, so saving replaces the whole document instead of
    // adding to it.
    Json document = Json::object({{"old", 1}});
    CStoreProfile().saveParam(document);
    EXPECT_EQ(document.dump(), R"({"profile":{"fileType":"paramFile","processorType":42,"version":"1.0"}})");
    EXPECT_TRUE(CStoreProfile().loadParam(document));
}

TEST(StoreProfile, AcceptsOnlyThisProcessorsParameterFiles) {
    // The type number is cut to an integer and then to its low 8 bits before it is compared: 42.7
    // gives 42, and 298 = 256 + 42 gives 42 too. The file type must match to the letter, while the
    // version plays no part: 2.0 passes, and so does a profile without one.
    const struct {
        Json profile;
        bool accepted;
    } cases[] = {
        {{{"processorType", 42}, {"fileType", "paramFile"}}, true},
        {{{"processorType", 298}, {"fileType", "paramFile"}}, true},  // low 8 bits are 42
        {{{"processorType", 42.7}, {"fileType", "paramFile"}, {"version", "2.0"}}, true},
        {{{"processorType", 43}, {"fileType", "paramFile"}}, false},
        {{{"processorType", 42}, {"fileType", "paramfile"}}, false},
        {{{"processorType", 42}, {"fileType", "paramFile "}}, false},
        {{{"fileType", "paramFile"}}, false},
        {{{"processorType", 42}}, false},
    };
    for (const auto& c : cases) {
        Json document = {{"profile", c.profile}};
        EXPECT_EQ(CStoreProfile().loadParam(document), c.accepted) << c.profile.dump();
    }
    Json null;
    EXPECT_FALSE(CStoreProfile().loadParam(null));
    Json noProfile = {{"profile", nullptr}};
    EXPECT_FALSE(CStoreProfile().loadParam(noProfile));
    // A number where text belongs throws instead of returning false, so a caller of loadParam has
    // two kinds of failure to deal with.
    Json badType = {{"profile", {{"processorType", 42}, {"fileType", 1}}}};
    EXPECT_EQ(typeErrorId([&] { CStoreProfile().loadParam(badType); }), 302);
}

class StoreSecuityParam : public StoreTest {
protected:
    // Asks helper anew at each call, because saveAndStartAnew points helper at another instance.
    CDeviceSecurityInfo& security() { return helper->getDeviceSecurityInfo(); }
    // What the live record saves; the model then starts anew, as after a restart.
    Json saveAndStartAnew() {
        Json document;
        // Saving comes first: the reset after it discards the model that holds the values.
        CStoreSecuityParam().saveParam(document);
        CDeviceSimulator::resetInstanceForTesting();
        helper = CDeviceSimulatorHelper::getInstance();
        return document;
    }
};

TEST_F(StoreSecuityParam, SerialAndCustomProductTypeRoundTrip) {
    uint8_t serial[32] = "SN-0042";
    security().setSerialNumber(serial);
    security().setCustomProductTypeEnable(1);
    tagSCustomProductType custom{};
    // Copies no terminator; the zeroed struct supplies it, and the 6-byte comparison at the end
    // relies on that.
    std::memcpy(custom.name, "Stage", 5);
    security().setCustomProductTypeName(custom);

    Json document = saveAndStartAnew();
    EXPECT_EQ(document["securityInfo"]["serial_num"]["serial_num"], paddedText("SN-0042", 32));
    EXPECT_EQ(document["securityInfo"]["csutomproducttype"]["csutomproducttype_name"].get<std::string>().size(), 51u);
    ASSERT_TRUE(CStoreSecuityParam().loadParam(document));
    EXPECT_STREQ(reinterpret_cast<const char*>(security().getSerialNumber()), "SN-0042");
    EXPECT_EQ(security().getCustomProductType().enable, 1);
    EXPECT_EQ(std::memcmp(security().getCustomProductType().name, "Stage", 6), 0);
}

TEST_F(StoreSecuityParam, LoginSettingsRoundTripAndAnOlderDocumentKeepsTheDefaults) {
    const tagSAccountInfo defaults = security().getAccountInfo();
    const uint8_t account[32] = "operator";
    const uint8_t password[16] = "s3cret";
    security().setUserAccountPassword(account, sizeof account, password, sizeof password);
    security().setDeviceLoginFlag(1);
    Json document = saveAndStartAnew();
    EXPECT_EQ(document["securityInfo"]["login"]["account"], paddedText("operator", 32));
    // The 16 bytes take 48 characters, three for each byte.
    EXPECT_EQ(document["securityInfo"]["login"]["password"].get<std::string>().size(), 48u);
    Json older = document;
    older["securityInfo"].erase("login");
    // The document without login is loaded first, while the new model still has its defaults;
    // after the full document they would be gone.
    ASSERT_TRUE(CStoreSecuityParam().loadParam(older));
    const tagSAccountInfo kept = security().getAccountInfo();
    EXPECT_EQ(std::memcmp(&kept, &defaults, sizeof defaults), 0) << "as before: the defaults";

    ASSERT_TRUE(CStoreSecuityParam().loadParam(document));
    const tagSAccountInfo loaded = security().getAccountInfo();
    EXPECT_EQ(loaded.loginFlag, 1);
    EXPECT_EQ(std::memcmp(loaded.account, account, sizeof account), 0);
    EXPECT_EQ(std::memcmp(loaded.password, password, sizeof password), 0);
}

TEST_F(StoreSecuityParam, AbsentMembersKeepTheLiveValues) {
    uint8_t serial[32] = "KEEP";
    security().setSerialNumber(serial);
    Json onlyCustom = {{"securityInfo", {{"csutomproducttype", {{"csutomproducttypeo_enable", 1}}}}}};
    ASSERT_TRUE(CStoreSecuityParam().loadParam(onlyCustom));
    EXPECT_STREQ(reinterpret_cast<const char*>(security().getSerialNumber()), "KEEP");
    EXPECT_EQ(security().getCustomProductType().enable, 1);

    // Twenty groups give 20 bytes and 12 zeros.
    Json shortSerial = {{"securityInfo", {{"serial_num", {{"serial_num", paddedText("ABCDEFGHIJKLMNOPQRST", 20)}}}}}};
    ASSERT_TRUE(CStoreSecuityParam().loadParam(shortSerial));
    EXPECT_EQ(std::memcmp(security().getSerialNumber(), "ABCDEFGHIJKLMNOPQRST\0\0\0\0\0\0\0\0\0\0\0", 32), 0);

    // A type error anywhere in the document applies nothing of it.
    Json bad = {{"securityInfo",
                 {{"serial_num", {{"serial_num", paddedText("NEW", 32)}}},
                  {"csutomproducttype", {{"csutomproducttype_name", 5}}}}}};
    // The serial in this document is valid and only the name after it is not, so loadParam has to
    // read everything before it changes the model.
    EXPECT_EQ(typeErrorId([&] { CStoreSecuityParam().loadParam(bad); }), 302);
    EXPECT_STREQ(reinterpret_cast<const char*>(security().getSerialNumber()), "ABCDEFGHIJKLMNOPQRST");
}

/*
 * Checks how device enumerations turn numbers and names into members and back. The lookups
 * starting with "to" return a member for an unknown number if the type has a fallback and throw if
 * it has none, while those starting with "find" and the lookups by name give an empty optional. A
 * fallback loses the number asked for, so code that needs it must use the optional form or keep
 * the number.
 */
#include <gtest/gtest.h>

#include "vornlib/vornlib/vorndevice/enums.h"

using namespace vornlib;

TEST(VornDeviceSensorStatus, LookupByNumberFallsBackToErrorUnknown) {
    struct Row {
        long long nb;
        VornDeviceSensorStatus want;
    };
    const Row rows[] = {
        {0, VornDeviceSensorStatus::Unknown},       {3, VornDeviceSensorStatus::Ready},
        {10, VornDeviceSensorStatus::Error},        {12, VornDeviceSensorStatus::ErrorI2C},
        {14, VornDeviceSensorStatus::ErrorSPI},     {255, VornDeviceSensorStatus::ErrorUnknown},
        {6, VornDeviceSensorStatus::ErrorUnknown},  {9, VornDeviceSensorStatus::ErrorUnknown},
        {15, VornDeviceSensorStatus::ErrorUnknown}, {254, VornDeviceSensorStatus::ErrorUnknown},
        {-1, VornDeviceSensorStatus::ErrorUnknown}, {1000, VornDeviceSensorStatus::ErrorUnknown},
    };
    for (const auto& r : rows) {
        EXPECT_EQ(toVornDeviceSensorStatus(r.nb), r.want) << r.nb;
    }
    // The fallback's value is 255, not the number asked for.
    EXPECT_EQ(enum_value(toVornDeviceSensorStatus(6)), 255);
    EXPECT_FALSE(findVornDeviceSensorStatus(6).has_value());
    // 255 is a member in its own right, so here the result is a real match and not the fallback.
    EXPECT_EQ(findVornDeviceSensorStatus(255), VornDeviceSensorStatus::ErrorUnknown);
}

TEST(VornDeviceSystemStatus, LookupByNumberFallsBackToUnknown) {
    EXPECT_EQ(toVornDeviceSystemStatus(1), VornDeviceSystemStatus::PowerUp);
    EXPECT_EQ(toVornDeviceSystemStatus(2), VornDeviceSystemStatus::Unknown);
    // 255 has no member in this type and becomes Unknown with the value 0, unlike the sensor
    // status, where 255 is ErrorUnknown.
    EXPECT_EQ(toVornDeviceSystemStatus(255), VornDeviceSystemStatus::Unknown);
    EXPECT_EQ(enum_value(toVornDeviceSystemStatus(255)), 0);
    EXPECT_EQ(enum_name(toVornDeviceSystemStatus(2)), "Unknown");
}

TEST(VornDeviceClass, LookupHasNoFallback) {
    const VornDeviceClass c = toVornDeviceClass(2);
    EXPECT_EQ(c, VornDeviceClass::Sensor_1);
    // The text form is the number; the name has to be asked for with enum_name.
    EXPECT_EQ(to_string(c), "2");
    EXPECT_EQ(fmt::format("{}", c), "2");
    EXPECT_EQ(enum_name(c), "Sensor_1");
    try {
        toVornDeviceClass(4);
        FAIL() << "no error";
    } catch (const EnumLookupError& e) {
        EXPECT_STREQ(e.what(), "4 is not a valid VornDeviceClass");
    }
    EXPECT_FALSE(findVornDeviceClass(4).has_value());
    EXPECT_EQ(vornDeviceClassName(1), "Bootloader_1");
    EXPECT_FALSE(vornDeviceClassName(4).has_value());
}

TEST(Enums, MembersCompareWithPlainIntegers) {
    EXPECT_TRUE(VornDeviceClass::Bootloader_1 == 1);
    EXPECT_TRUE(1 == VornDeviceClass::Bootloader_1);
    EXPECT_FALSE(VornDeviceClass::Bootloader_1 == 2);
    EXPECT_TRUE(VornDeviceSensorStatus::Unknown == 0);
    EXPECT_TRUE(VornDeviceSystemStatus::Unknown == 0);
    EXPECT_EQ(enum_value(VornDeviceSensorStatus::ErrorI2C) + 1, 13);
}

TEST(Enums, LookupByName) {
    EXPECT_EQ(vornDeviceClassFromName("Hub_1"), VornDeviceClass::Hub_1);
    EXPECT_EQ(vornDeviceSensorStatusFromName("ErrorUART"), VornDeviceSensorStatus::ErrorUART);
    EXPECT_EQ(vornDeviceSystemStatusFromName("PowerUp"), VornDeviceSystemStatus::PowerUp);
    // Names are compared with their case.
    EXPECT_FALSE(vornDeviceClassFromName("hub_1").has_value());
    EXPECT_EQ(enum_type_name(VornDeviceSensorStatus::Init), "VornDeviceSensorStatus");
}

/*
 * Checks the icons compiled into the Qt resources: every listed path must exist and render, the
 * application icon must have its size and transparency, and wrongly written paths must give
 * nothing. The path list drives a parameterised suite, so a new entry there is tested without
 * further code.
 */
#include <gtest/gtest.h>

#include <QFile>
#include <QIcon>
#include <QImage>
#include <QPixmap>
#include <cctype>
#include <string>

namespace {

// Every path a window sets as window or button icon, and the unused refresh icon.
const char* const kPaths[] = {":/arrow-trend-up.svg", ":/icon.png",  ":/info.svg",
                              ":/minus.svg",          ":/plus.svg",  ":/refresh.svg",
                              ":/signature.svg",      ":/trash.svg", ":/upload.svg"};

class IconPath : public ::testing::TestWithParam<const char*> {};

TEST_P(IconPath, GivesAnIconAndAPixmap) {
    const QString path = QString::fromUtf8(GetParam());
    EXPECT_TRUE(QFile::exists(path));
    const QIcon icon(path);
    EXPECT_FALSE(icon.isNull());
    // Asking for a pixmap forces the image to be decoded, which a non-null QIcon alone does not
    // prove.
    EXPECT_FALSE(icon.pixmap(24, 24).isNull());
}

// Named after the file: ":/arrow-trend-up.svg" runs as arrow_trend_up_svg.
INSTANTIATE_TEST_SUITE_P(Resource, IconPath, ::testing::ValuesIn(kPaths), [](const auto& info) {
    std::string name;
    // Starts after the two characters ":/". GoogleTest allows only letters, digits and underscores
    // in these names, so every other character becomes an underscore.
    for (const char* c = info.param + 2; *c; ++c)
        name += std::isalnum(static_cast<unsigned char>(*c)) ? *c : '_';
    return name;
});

TEST(Icons, ApplicationIconIs512SquareWithAlpha) {
    QImage img(":/icon.png");
    ASSERT_FALSE(img.isNull());
    EXPECT_EQ(img.size(), QSize(512, 512));
    EXPECT_TRUE(img.hasAlphaChannel());
    EXPECT_EQ(qAlpha(img.pixel(0, 0)), 0) << "corner should be transparent";
    EXPECT_EQ(qAlpha(img.pixel(256, 256)), 255);
}

TEST(Icons, PathsAreCaseSensitiveAndFlat) {
    EXPECT_TRUE(QIcon(":/Info.svg").isNull());
    EXPECT_TRUE(QIcon(":/x/info.svg").isNull());
    EXPECT_FALSE(QFile::exists(":/Info.svg"));
    EXPECT_FALSE(QFile::exists(":/ui/info.svg"));
}

}  // namespace

// The fixture of the windows' screenshot programs: each test runs once in
// English and once under the German catalogue, on the real window-system
// platform (xcb under Xvfb), and saves what the window system shows as
// VORN_SCREENSHOT_DIR/<name>_<language>.png.
#pragma once

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDir>
#include <QGuiApplication>
#include <QImage>
#include <QPixmap>
#include <QString>
#include <QTest>
#include <QTranslator>
#include <QWidget>
#include <functional>
#include <string>

namespace shots {

struct Lang {
    const char* code;
    bool german;
};

class Shot : public ::testing::TestWithParam<Lang> {
  public:
    void SetUp() override {
        if (QGuiApplication::platformName() != "xcb")
            GTEST_SKIP() << "screenshots need the xcb platform";
        if (GetParam().german) {
            ASSERT_TRUE(translator_.load(":/i18n/de.qm"));
            QCoreApplication::installTranslator(&translator_);
        }
    }
    void TearDown() override { QCoreApplication::removeTranslator(&translator_); }

    // Shows `w`, lets `ready` become true (the event loop running), and
    // saves what the window system shows.
    void take(QWidget* w, const QString& name, const std::function<bool()>& ready = {}) {
        w->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(w));
        if (ready) {
            ASSERT_TRUE(QTest::qWaitFor(ready, 5000)) << name.toStdString();
        }
        QTest::qWait(300);
        const QPixmap pix = w->grab();
        ASSERT_FALSE(pix.isNull());
        QDir().mkpath(VORN_SCREENSHOT_DIR);
        const QString file =
            QDir(VORN_SCREENSHOT_DIR)
                .filePath(name + "_" + QString::fromLatin1(GetParam().code) + ".png");
        ASSERT_TRUE(pix.save(file)) << file.toStdString();
        EXPECT_EQ(QImage(file).size(), pix.size());
    }

  private:
    QTranslator translator_;
};

}  // namespace shots

#define VORN_SCREENSHOTS_IN_BOTH_LANGUAGES()                                                       \
    INSTANTIATE_TEST_SUITE_P(Languages, Shot,                                                      \
                             ::testing::Values(shots::Lang{"en", false}, shots::Lang{"de", true}), \
                             [](const auto& info) { return std::string(info.param.code); })

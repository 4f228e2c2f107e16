// The value tile: when it refits its font, what is plain and what is rich
// text, selection.
#include <gtest/gtest.h>

#include <QApplication>
#include <QImage>
#include <QLabel>
#include <QPixmap>
#include <QScreen>
#include <QTest>
#include <QVBoxLayout>
#include <functional>
#include <string>

#include "configurator/measvaldialog.h"
#include "configurator/scaledlabel.h"
#include "ui_ui_meas_val.h"

namespace {

// A tile laid out and shown in a window of its own size.
struct ShownTile {
    QWidget window;
    MeasVal* tile = new MeasVal(&window);
    ShownTile(int w = 400, int h = 200) {
        auto* l = new QVBoxLayout(&window);
        l->addWidget(tile);
        window.resize(w, h);
        window.show();
        EXPECT_TRUE(QTest::qWaitForWindowExposed(&window));
        QApplication::processEvents();
    }
    int points() const { return tile->ui->value->font().pointSize(); }
    // A size no fit would give, so a refit shows as a change.
    void mark() { setPoints(3); }
    void setPoints(int p) {
        QFont f = tile->ui->value->font();
        f.setPointSize(p);
        tile->ui->value->setFont(f);
    }
};

TEST(MeasValTile, SameLengthKeepsThePointSize) {
    ShownTile t;
    t.tile->setValue("21.49");
    t.mark();
    t.tile->setValue("21.50");
    EXPECT_EQ(t.tile->ui->value->text(), "21.50");
    EXPECT_EQ(t.points(), 3);
}

TEST(MeasValTile, OtherLengthRefitsToTheNewText) {
    ShownTile t;
    t.tile->setValue("99.99");
    const int five = t.points();
    t.mark();
    t.tile->setValue("100.00");
    EXPECT_EQ(t.tile->ui->value->text(), "100.00");
    EXPECT_NE(t.points(), 3);
    EXPECT_LE(t.points(), five);  // one character more never fits larger
    // The fit is the label's own for that text.
    const int refit = t.points();
    t.tile->ui->value->scaleFont();
    EXPECT_EQ(t.points(), refit);
}

TEST(MeasValTile, FirstValueIsComparedWithTextLabel) {
    {
        MeasVal tile(nullptr);  // never shown: no resize has refitted it
        EXPECT_EQ(tile.ui->value->text(), "TextLabel");
        tile.setValue("123456789");  // nine characters, as "TextLabel"
        EXPECT_EQ(tile.ui->value->font().pointSize(), 20);
    }
    {
        MeasVal tile(nullptr);
        tile.setValue("1.5");
        EXPECT_NE(tile.ui->value->font().pointSize(), 20);
    }
    {
        ShownTile t;  // resized: fitted to "TextLabel"
        t.mark();
        t.tile->setValue("-12.3456");
        EXPECT_NE(t.points(), 3);
        t.mark();
        t.tile->setValue("-12.3457");
        EXPECT_EQ(t.points(), 3);
    }
}

TEST(MeasValTile, ValueIsPlainTextAndTheCaptionRichText) {
    ShownTile t;
    t.tile->setValue("<b>1</b>");
    EXPECT_EQ(t.tile->ui->value->textFormat(), Qt::PlainText);
    // Shown literally: all eight characters can be selected.
    t.tile->ui->value->setSelection(0, 8);
    EXPECT_EQ(t.tile->ui->value->selectedText(), "<b>1</b>");

    QLabel plain;
    plain.setFont(t.tile->ui->label->font());
    plain.setTextFormat(Qt::PlainText);
    const QString caption = "<b>Temperature</b> (T) in <b>C</b>";
    plain.setText(caption);
    t.tile->ui->label->setText(caption);
    EXPECT_EQ(t.tile->ui->label->textFormat(), Qt::AutoText);
    // Rendered: the tags take no room.
    EXPECT_LT(t.tile->ui->label->sizeHint().width(), plain.sizeHint().width() * 3 / 4);
}

TEST(MeasValTile, ValueSelectableAndCopyable) {
    ShownTile t;
    t.tile->setValue("21.46");
    QLabel* v = t.tile->ui->value;
    EXPECT_TRUE(v->textInteractionFlags().testFlag(Qt::TextSelectableByMouse));
    EXPECT_TRUE(v->textInteractionFlags().testFlag(Qt::TextSelectableByKeyboard));
    v->setSelection(0, 5);
    EXPECT_TRUE(v->hasSelectedText());
    EXPECT_EQ(v->selectedText(), "21.46");
}

// The value label gives the layout no hints, as its policy ignores them: the
// tile lays its labels out as with a plain QLabel.
TEST(MeasValTile, LaidOutAsWithAPlainLabel) {
    ShownTile t(420, 160);
    const QString caption = "<b>Temperature</b> (T) in <b>C</b>";
    t.tile->ui->label->setText(caption);
    t.tile->setValue("1013.25");

    QWidget ref;
    auto* l = new QVBoxLayout(&ref);
    l->setContentsMargins(0, 0, 0, 0);
    auto* cap = new QLabel(caption, &ref);
    cap->setSizePolicy(t.tile->ui->label->sizePolicy());
    cap->setFont(t.tile->ui->label->font());
    cap->setAlignment(t.tile->ui->label->alignment());
    const ScaledLabel* v = t.tile->ui->value;
    auto* val = new QLabel(v->text(), &ref);
    val->setSizePolicy(v->sizePolicy());
    val->setFont(v->font());
    val->setFrameShape(v->frameShape());
    val->setTextFormat(v->textFormat());
    val->setAlignment(v->alignment());
    val->setTextInteractionFlags(v->textInteractionFlags());
    l->addWidget(cap);
    l->addWidget(val);
    ref.resize(t.tile->size());
    ref.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&ref));
    QTest::qWait(20);
    EXPECT_EQ(t.tile->ui->label->geometry(), cap->geometry());
    EXPECT_EQ(v->geometry(), val->geometry());
    EXPECT_EQ(t.tile->sizeHint(), ref.sizeHint());
    EXPECT_EQ(t.tile->minimumSizeHint(), ref.minimumSizeHint());
}

// What the window shows (the backing store) is the tile as it now renders:
// no repaint that a new text needs is dropped.
struct ScreenRow {
    const char* name;
    std::function<void(ShownTile&)> change;
};

class MeasValTileScreen : public ::testing::TestWithParam<ScreenRow> {};

TEST_P(MeasValTileScreen, ShowsTheNewText) {
    ShownTile t;
    const auto screen = [&] {
        return t.window.screen()
            ->grabWindow(t.window.winId())
            .toImage()
            .convertToFormat(QImage::Format_RGB32);
    };
    t.tile->setValue("21.49");
    QTest::qWait(20);
    const QImage before = screen();
    GetParam().change(t);
    QTest::qWait(20);
    const QImage shown = screen();
    ASSERT_FALSE(shown.isNull());
    EXPECT_TRUE(shown != before) << "nothing changed on the screen";
    EXPECT_TRUE(shown == t.window.grab().toImage().convertToFormat(QImage::Format_RGB32))
        << "the screen shows what the tile no longer renders";
}

INSTANTIATE_TEST_SUITE_P(
    Table, MeasValTileScreen,
    ::testing::Values(ScreenRow{"SameLength", [](ShownTile& t) { t.tile->setValue("21.50"); }},
                      ScreenRow{"OtherLength", [](ShownTile& t) { t.tile->setValue("-1013.25"); }},
                      // A paint of part of the label first (an expose, say): the rest
                      // still gets the new text.
                      ScreenRow{"PartPaintedFirst",
                                [](ShownTile& t) {
                                    t.tile->setValue("88.88");
                                    QLabel* v = t.tile->ui->value;
                                    v->repaint(QRect(0, 0, v->width() / 2, v->height()));
                                }},
                      ScreenRow{"Resized", [](ShownTile& t) { t.window.resize(600, 300); }}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(MeasValTile, GrowingTheWindowRefitsWithoutANewValue) {
    ShownTile t(300, 100);
    t.tile->setValue("21.46");
    const int small = t.points();
    t.window.resize(900, 400);
    QApplication::processEvents();
    EXPECT_GT(t.points(), small);
}

}  // namespace

namespace {

// A selection ends with the next value, and the label draws the new value as
// it draws every other.
TEST(MeasValTile, ANewValueEndsTheSelection) {
    ShownTile t(420, 160);
    t.tile->setValue("-1013.25");
    QApplication::processEvents();
    ScaledLabel* v = t.tile->ui->value;
    const QImage drawn = v->grab().toImage();
    v->setSelection(1, 4);
    ASSERT_TRUE(v->grab().toImage() != drawn);
    t.tile->setValue("-1013.25x");
    t.tile->setValue("-1013.25");
    EXPECT_FALSE(v->hasSelectedText());
    EXPECT_TRUE(v->grab().toImage() == drawn) << "a new text has no selection";
}

}  // namespace

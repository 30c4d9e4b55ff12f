#include "window/main_window.h"

#include <gtest/gtest.h>

#include <QAccessible>
#include <QApplication>
#include <QFontInfo>
#include <QGridLayout>
#include <QImage>
#include <QTest>
#include <algorithm>
#include <functional>
#include <memory>

#include "window/installer_functions.h"
#include "window/state.h"

namespace si {
namespace {

#ifdef _WIN32
// Qt's minimal platform, which the Windows build tests on, measures text in a dummy font
// unless asked for the system's, and this window's size is all about real fonts. Wine keeps
// the Unix side's QT_ variables from the program, so it is asked here, before main.
[[maybe_unused]] const bool system_fonts = [] {
    const QByteArray platform = qgetenv("QT_QPA_PLATFORM");
    if (platform.isEmpty() || platform == "minimal")
        qputenv("QT_QPA_PLATFORM", "minimal:enable_fonts");
    return true;
}();
#endif

class MainWindowTest : public testing::Test {
  protected:
    void SetUp() override {
        reset_program_state();
        window = std::make_unique<MainWindow>();
        si::main = window.get();
        window->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(window.get()));
    }
    void TearDown() override { si::main = nullptr; }

    struct Category {
        QPushButton* button;
        Indicator* indicator;
        bool* flag;
        IndicatorValue* value;
    };
    std::vector<Category> categories() const {
        return {{window->mainButton, window->mainRadio, &Main, &mainVar},
                {window->gamingButton, window->gamingRadio, &Gaming, &gamingVar},
                {window->developingButton, window->developingRadio, &Developing, &developingVar},
                {window->editingButton, window->editingRadio, &Editing, &editingVar},
                {window->virtualizationButton, window->virtualizationRadio, &Virtualization,
                 &virtualizationVar}};
    }

    // The colour a user sees in the middle of a button's face, left of its caption.
    static QColor face_colour(QPushButton* button) {
        const QImage image = button->grab().toImage();
        return image.pixelColor(4, image.height() / 2);
    }

    std::unique_ptr<MainWindow> window;
};

// The application's font while it lives; the one before comes back afterwards.
class AppFont {
  public:
    explicit AppFont(const QFont& font) { QApplication::setFont(font); }
    ~AppFont() { QApplication::setFont(saved_); }
    AppFont(const AppFont&) = delete;
    AppFont& operator=(const AppFont&) = delete;

  private:
    const QFont saved_ = QApplication::font();
};

// Lets a shown window take the size its layout asks for after a change.
void settle(MainWindow& window) {
    QCoreApplication::sendPostedEvents();
    EXPECT_TRUE(QTest::qWaitFor([&] { return window.size() == window.minimumSize(); }));
    QCoreApplication::processEvents();
}

// The smallest font of the default family whose content needs more than the default height:
// the content then only just outgrows the window it would have had.
QFont just_too_tall() {
    QFont font = QApplication::font();
    for (int pixels = QFontInfo(font).pixelSize(); pixels < 100; ++pixels) {
        font.setPixelSize(pixels);
        AppFont trying(font);
        MainWindow window;
        window.layout()->activate();
        if (window.height() > MainWindow::Height)
            return font;
    }
    ADD_FAILURE() << "no font up to 100 px needs more than " << MainWindow::Height << " px";
    return font;
}

// How much room the frames take: the widest of them, and down to the last one's bottom.
QSize content_size(const MainWindow& window) {
    int widest = 0;
    for (const QWidget* frame : {window.textFrame, window.buttonFrame, window.installFrame})
        widest = std::max(widest, frame->width());
    return {widest, window.installFrame->geometry().bottom() + 1};
}

// Every control lies whole inside its frame and every frame inside the window, the window is
// only as large as the frames need (and no smaller than Width × Height), and it stays fixed.
void expect_fits_its_content(const MainWindow& window) {
    for (const QWidget* widget : window.findChildren<QWidget*>()) {
        const QWidget* parent = widget->parentWidget();
        EXPECT_TRUE(parent->rect().contains(widget->geometry()))
            << widget->metaObject()->className() << " \""
            << widget->property("text").toString().toStdString() << "\" at "
            << widget->geometry().bottom() << " (bottom) / " << widget->geometry().right()
            << " (right) in a " << parent->width() << " x " << parent->height() << " "
            << parent->metaObject()->className();
    }
    const QSize content = content_size(window);
    EXPECT_EQ(window.size(), content.expandedTo(QSize(MainWindow::Width, MainWindow::Height)))
        << "content " << content.width() << " x " << content.height();
    EXPECT_EQ(window.minimumSize(), window.size());
    EXPECT_EQ(window.maximumSize(), window.size());

    // Each button is still sized in lines of the font it draws its caption in.
    for (const QPushButton* button : window.findChildren<QPushButton*>()) {
        const QFontMetrics metrics = button->fontMetrics();
        EXPECT_EQ(metrics.lineSpacing(), window.fontMetrics().lineSpacing());
        EXPECT_GE(button->height(), 2 * metrics.lineSpacing());
        EXPECT_LT(button->height(), 3 * metrics.lineSpacing());
    }
}

TEST_F(MainWindowTest, HasItsTitleAndAFixedSize) {
    EXPECT_EQ(window->windowTitle(), "Setup Installers");
    expect_fits_its_content(*window);
    // Exactly 425 × 430 where the default font leaves room, as the toolkit's own does on Linux
    // and Windows. (Wine without Windows's fonts may take a taller one.)
    const QSize content = content_size(*window);
    if (content.width() <= 425 && content.height() <= 430) {
        EXPECT_EQ(window->size(), QSize(425, 430));
    }
}

TEST_F(MainWindowTest, FitsItsContentAtAnyFont) {
    struct Font {
        const char* what;
        std::function<QFont()> make;
        bool needs_more_height;
    };
    const Font fonts[] = {
        {"the default font", [] { return QApplication::font(); }, false},
        {"the smallest font that outgrows the default height", just_too_tall, true},
        {"half again the default point size",
         [] {
             QFont font = QApplication::font();
             font.setPointSizeF(font.pointSizeF() * 1.5);
             return font;
         },
         true},
        // Taller lines than most sans-serif faces at the same size, where it is installed.
        {"the URW C059 family at the default size",
         [] {
             QFont font = QApplication::font();
             font.setFamily(QStringLiteral("C059"));
             return font;
         },
         false},
    };
    const QSize default_size = window->size();
    for (const Font& entry : fonts) {
        const QFont font = entry.make();
        SCOPED_TRACE(testing::Message()
                     << entry.what << ": " << QFontInfo(font).family().toStdString() << ", "
                     << QFontInfo(font).pixelSize() << " px");
        {
            SCOPED_TRACE("a window made with the font");
            AppFont with(font);
            MainWindow made;
            made.show();
            ASSERT_TRUE(QTest::qWaitForWindowExposed(&made));
            expect_fits_its_content(made);
            if (entry.needs_more_height) {
                EXPECT_GT(made.height(), MainWindow::Height);
            }
        }
        {
            SCOPED_TRACE("the font changed while the window shows");
            {
                AppFont with(font);
                settle(*window);
                expect_fits_its_content(*window);
                if (entry.needs_more_height) {
                    EXPECT_GT(window->height(), MainWindow::Height);
                }
            }
            // And back.
            settle(*window);
            expect_fits_its_content(*window);
            EXPECT_EQ(window->size(), default_size);
        }
    }
}

TEST_F(MainWindowTest, ShowsTheCategoryRowsInOrderWithIndicatorsOff) {
    auto* grid = qobject_cast<QGridLayout*>(window->buttonFrame->layout());
    ASSERT_NE(grid, nullptr);
    ASSERT_EQ(grid->rowCount(), 5);
    const QStringList captions = {"Add Main", "Add Gaming", "Add Developing", "Add Editing",
                                  "Add Virtualization"};
    for (int row = 0; row < 5; ++row) {
        auto* button = qobject_cast<QPushButton*>(grid->itemAtPosition(row, 0)->widget());
        auto* indicator = qobject_cast<Indicator*>(grid->itemAtPosition(row, 1)->widget());
        ASSERT_NE(button, nullptr);
        ASSERT_NE(indicator, nullptr);
        EXPECT_EQ(button->text(), captions[row]);
        EXPECT_TRUE(indicator->text().isEmpty());
        EXPECT_FALSE(indicator->isChecked()) << row;
        EXPECT_FALSE(indicator->autoExclusive());
        EXPECT_EQ(indicator->height(), button->height());
    }
    for (const auto& category : categories())
        EXPECT_EQ(category.value->get(), 0);
}

TEST_F(MainWindowTest, ButtonsAreFiftyCharactersByTwoLines) {
    const QFontMetrics metrics = window->mainButton->fontMetrics();
    const int fifty_chars = metrics.horizontalAdvance(QLatin1Char('0')) * 50;
    for (QPushButton* button : {window->mainButton, window->virtualizationButton,
                                window->downloadButton, window->installButton}) {
        EXPECT_GE(button->width(), fifty_chars) << button->text().toStdString();
        EXPECT_LT(button->width(), fifty_chars + 20) << button->text().toStdString();
        EXPECT_GE(button->height(), 2 * metrics.lineSpacing());
        EXPECT_LT(button->height(), 3 * metrics.lineSpacing());
    }
}

TEST_F(MainWindowTest, FramesAreStackedAndCentred) {
    const QWidget* frames[] = {window->textFrame, window->buttonFrame, window->installFrame};
    EXPECT_EQ(window->textFrame->size(), QSize(425, 100));
    EXPECT_EQ(window->textFrame->y(), 0);
    for (int i = 0; i < 3; ++i) {
        if (i > 0) {
            EXPECT_EQ(frames[i]->y(), frames[i - 1]->geometry().bottom() + 1);
        }
        const int left = frames[i]->x();
        const int right = window->width() - frames[i]->geometry().right() - 1;
        EXPECT_LE(std::abs(left - right), 1) << i;
    }
    EXPECT_LT(window->installFrame->geometry().bottom(), window->height());
}

TEST_F(MainWindowTest, ActionButtonsHaveTheirSpacingColoursAndStartStates) {
    QPushButton* download = window->downloadButton;
    QPushButton* run = window->installButton;
    EXPECT_EQ(download->text(), "Download Selected");
    EXPECT_EQ(run->text(), "Run Installers");
    EXPECT_EQ(download->parentWidget(), window->installFrame);
    EXPECT_EQ(download->y(), 15);
    EXPECT_EQ(run->y(), download->geometry().bottom() + 1 + 15 + 5);
    EXPECT_EQ(window->installFrame->height(), run->geometry().bottom() + 1 + 5);

    EXPECT_TRUE(download->isEnabled());
    EXPECT_FALSE(run->isEnabled());
    EXPECT_EQ(face_colour(download), QColor("#000000"));
    // Disabled, it keeps its face.
    EXPECT_EQ(face_colour(run), QColor("#008000"));
    EXPECT_EQ(download->palette().color(QPalette::Active, QPalette::ButtonText), QColor("#FFFFFF"));
}

TEST_F(MainWindowTest, ButtonStatesFollowTheirValues) {
    set_state(ButtonState::disabled, ButtonState::normal);
    EXPECT_FALSE(window->downloadButton->isEnabled());
    EXPECT_TRUE(window->installButton->isEnabled());
    EXPECT_EQ(face_colour(window->downloadButton), QColor("#000000"));
    set_state(std::nullopt, ButtonState::disabled);
    EXPECT_FALSE(window->downloadButton->isEnabled());
    EXPECT_FALSE(window->installButton->isEnabled());
    set_state(ButtonState::normal, std::nullopt);
    EXPECT_TRUE(window->downloadButton->isEnabled());
    EXPECT_EQ(downloadState, ButtonState::normal);
    EXPECT_EQ(installState, ButtonState::disabled);
}

TEST_F(MainWindowTest, CategoryButtonsToggleTheirOwnCategoryOnly) {
    const auto all = categories();
    for (std::size_t i = 0; i < all.size(); ++i) {
        QTest::mouseClick(all[i].button, Qt::LeftButton);
        for (std::size_t j = 0; j < all.size(); ++j) {
            EXPECT_EQ(*all[j].flag, j == i) << i << " " << j;
            EXPECT_EQ(all[j].indicator->isChecked(), j == i);
            EXPECT_EQ(all[j].value->get(), j == i ? 1 : 0);
        }
        EXPECT_TRUE(window->downloadButton->isEnabled());
        EXPECT_FALSE(window->installButton->isEnabled());

        QTest::mouseClick(all[i].button, Qt::LeftButton);
        EXPECT_FALSE(*all[i].flag);
        EXPECT_FALSE(all[i].indicator->isChecked());
        EXPECT_EQ(all[i].value->get(), 0);
    }
}

TEST_F(MainWindowTest, SeveralCategoriesCanBeOnAtOnce) {
    QTest::mouseClick(window->mainButton, Qt::LeftButton);
    QTest::mouseClick(window->editingButton, Qt::LeftButton);
    EXPECT_TRUE(Main);
    EXPECT_TRUE(Editing);
    EXPECT_TRUE(window->mainRadio->isChecked());
    EXPECT_TRUE(window->editingRadio->isChecked());
}

TEST_F(MainWindowTest, ClickingAnIndicatorChangesNothing) {
    for (const auto& category : categories()) {
        QTest::mouseClick(category.indicator, Qt::LeftButton);
        category.indicator->setFocus();
        QTest::keyClick(category.indicator, Qt::Key_Space);
        EXPECT_FALSE(*category.flag);
        EXPECT_FALSE(category.indicator->isChecked());
    }
    // And an indicator that is on stays on.
    QTest::mouseClick(window->gamingButton, Qt::LeftButton);
    QTest::mouseClick(window->gamingRadio, Qt::LeftButton);
    EXPECT_TRUE(Gaming);
    EXPECT_TRUE(window->gamingRadio->isChecked());
}

TEST_F(MainWindowTest, WhateverReachesAnIndicatorItShowsItsFlag) {
    const auto accessible_action = [](Indicator* indicator, const QString& action) {
        QAccessibleInterface* accessible = QAccessible::queryAccessibleInterface(indicator);
        ASSERT_NE(accessible, nullptr);
        ASSERT_NE(accessible->actionInterface(), nullptr);
        accessible->actionInterface()->doAction(action);
        QTest::qWait(150);  // the press action animates its click
    };
    struct Input {
        const char* what;
        std::function<void(Indicator*)> apply;
    };
    const Input inputs[] = {
        {"a mouse click", [](Indicator* i) { QTest::mouseClick(i, Qt::LeftButton); }},
        {"the space key",
         [](Indicator* i) {
             i->setFocus();
             QTest::keyClick(i, Qt::Key_Space);
         }},
        {"the accessibility toggle action",
         [&](Indicator* i) { accessible_action(i, QAccessibleActionInterface::toggleAction()); }},
        {"the accessibility press action",
         [&](Indicator* i) { accessible_action(i, QAccessibleActionInterface::pressAction()); }},
        {"toggle()", [](Indicator* i) { i->toggle(); }},
        {"click()", [](Indicator* i) { i->click(); }},
        {"setChecked() to the other state", [](Indicator* i) { i->setChecked(!i->isChecked()); }},
    };
    for (const Input& input : inputs) {
        for (const bool on : {false, true}) {
            SCOPED_TRACE(testing::Message() << input.what << ", category " << (on ? "on" : "off"));
            Category category = categories()[1];
            if (*category.flag != on)
                QTest::mouseClick(category.button, Qt::LeftButton);
            ASSERT_EQ(*category.flag, on);
            input.apply(category.indicator);
            EXPECT_EQ(*category.flag, on);
            EXPECT_EQ(category.indicator->isChecked(), on);
            EXPECT_EQ(category.value->get(), on ? 1 : 0);
        }
    }
}

}  // namespace
}  // namespace si

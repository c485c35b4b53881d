/*
 * Gives the application its look in two layers: applyTheme() sets the font, style, palette and one
 * style sheet for the whole process, and small helpers then mark single widgets so that rules of
 * that sheet match them. The marks are dynamic properties, whose values must be spelled as in the
 * selectors of styleSheet(). Qt does not match a property selector anew when the property changes,
 * so the helpers end in repolish(), and other code that changes such a property has to call it
 * too.
 */
#include "app/shell/Theme.h"

#include "app/shell/Icons.h"
#include "app/shell/Palette.h"

#include <QApplication>
#include <QFontDatabase>
#include <QIcon>
#include <QLabel>
#include <QLoggingCategory>
#include <QPalette>
#include <QPointer>
#include <QProxyStyle>
#include <QPushButton>
#include <QResource>
#include <QStyle>

namespace quillo {

namespace {

Q_LOGGING_CATEGORY(lcTheme, "quillo.theme")

QString css(const QColor& colour)
{
    if (colour.alpha() == 255) return colour.name(QColor::HexRgb);
    // Alpha goes in as an integer from 0 to 255, which Qt's style sheets accept, unlike the 0 to 1
    // of web CSS: black at alpha 128 gives "rgba(0, 0, 0, 128)". Opaque colours take the shorter
    // "#rrggbb" above, which has no room for alpha.
    return QStringLiteral("rgba(%1, %2, %3, %4)")
        .arg(colour.red())
        .arg(colour.green())
        .arg(colour.blue())
        .arg(colour.alpha());
}

// These strings are the values in the [variant="..."] selectors, so a renamed one must change in
// both places. "secondary" has no rule of its own there and gets the plain QPushButton look.
const char* variantName(ButtonVariant variant)
{
    switch (variant) {
    case ButtonVariant::Primary:
        return "primary";
    case ButtonVariant::Secondary:
        return "secondary";
    case ButtonVariant::Destructive:
        return "destructive";
    case ButtonVariant::Ghost:
        return "ghost";
    }
    // Reached only by a value outside the enum. The switch has no default, so a compiler can warn
    // when a new variant is not handled.
    return "secondary";
}

// The counterpart of variantName() for the [role="..."] selectors of labels; a value outside the
// enum falls back to ordinary body text.
const char* roleName(TextRole role)
{
    switch (role) {
    case TextRole::Display:
        return "display";
    case TextRole::Title:
        return "title";
    case TextRole::PageTitle:
        return "pageTitle";
    case TextRole::Heading:
        return "heading";
    case TextRole::Body:
        return "body";
    case TextRole::Caption:
        return "caption";
    }
    return "body";
}

// The platform's style in all but one picture: the line edit's clear button is our own "x", like the rest of
// the app's icons. Qt's style would look the button up in the desktop's icon theme (reading the theme's
// index at the first search field) and otherwise load its bundled picture through format detection, which
// loads every image plug-in into a process that shows no such image.
class ClearButtonStyle : public QProxyStyle
{
public:
    QIcon standardIcon(StandardPixmap which, const QStyleOption* option, const QWidget* widget) const override
    {
        // Every other picture goes on to the underlying style, so the override stays limited to
        // this one button.
        if (which != SP_LineEditClearButton) return QProxyStyle::standardIcon(which, option, widget);
        return themedIcon(QStringLiteral("x"));
    }
};

} // namespace

QFont appFont()
{
    QFont font;
    // The order matters: Qt takes each character from the first family that has it, so the app's
    // own face must lead and the Chinese faces must come before the general ones.
    font.setFamilies({QStringLiteral("Quillo UI"), QStringLiteral("Noto Sans CJK SC"),
                      QStringLiteral("Noto Sans SC"), QStringLiteral("Source Han Sans SC"),
                      QStringLiteral("WenQuanYi Micro Hei"), QStringLiteral("Noto Sans"),
                      QStringLiteral("DejaVu Sans")});
    // The same 14 pixels as the sheet's body text, so widgets without a font-size rule match it.
    // Vertical-only hinting leaves the horizontal spacing of the glyphs unchanged.
    font.setPixelSize(14);
    font.setHintingPreference(QFont::PreferVerticalHinting);
    return font;
}

bool registerUiFonts()
{
    // The initialiser of a function-local static runs once, even with several threads calling. Its
    // result is kept, so a failure is not tried again. One bad face makes the result false but
    // does not stop the other from being registered.
    static const bool registered = [] {
        bool all = true;
        for (const char* file : {":/quillo/fonts/QuilloUI-Regular.otf", ":/quillo/fonts/QuilloUI-Bold.otf"}) {
            const QResource resource(QString::fromLatin1(file));
            // FreeType reads the faces where the library keeps them; a compressed resource would have to be
            // unpacked into the heap for as long as the process runs.
            if (!resource.isValid() || resource.compressionAlgorithm() != QResource::NoCompression) {
                qCWarning(lcTheme) << "UI font missing or compressed:" << file;
                all = false;
                continue;
            }
            // fromRawData() makes a view without copying. The bytes belong to the library and
            // outlive both this array and the QResource, which the font engine needs as it goes on
            // reading them. This holds only for uncompressed data, hence the check above.
            const QByteArray data = QByteArray::fromRawData(reinterpret_cast<const char*>(resource.data()),
                                                            static_cast<qsizetype>(resource.size()));
            // The call returns the font's id, or -1 when the data cannot be used as a font.
            if (QFontDatabase::addApplicationFontFromData(data) < 0) {
                qCWarning(lcTheme) << "UI font not accepted:" << file;
                all = false;
            }
        }
        return all;
    }();
    return registered;
}

QString styleSheet()
{
    using namespace palette;
    // A template whose "@name" marks are filled in below; the "px" after a size mark stays and
    // becomes its unit. An input row keeps its content still when focused: 1px border plus 1px
    // padding turns into 2px border plus no padding, 2px either way. Attribute selectors are more
    // specific than the bare QPushButton rules, so a variant overrides the plain look, and states
    // a variant leaves out, such as a disabled ghost button, still draw on the plain rules.
    QString sheet = QStringLiteral(R"(
QWidget#quilloRoot, QWidget[page="true"] { background: @window; }
QLabel { color: @text; background: transparent; }
QLabel[role="display"] { font-size: 26px; font-weight: 700; color: @text; }
QLabel[role="title"] { font-size: 22px; font-weight: 700; color: @text; }
QLabel[role="pageTitle"] { font-size: 16px; font-weight: 700; color: @text; }
QLabel[role="heading"] { font-size: 18px; font-weight: 700; color: @text; }
QLabel[role="body"] { font-size: 14px; color: @text; }
QLabel[role="caption"] { font-size: 13px; color: @secondary; }

QFrame[card="true"] { background: @surface; border: 1px solid @border; border-radius: @cardRadiuspx; }
QFrame[card="true"] QLabel { border: none; }

QPushButton {
  min-height: @controlHeightpx; padding: 0 18px; border-radius: @controlRadiuspx;
  font-size: 14px; font-weight: 600; border: 1px solid @border; background: @surface; color: @text;
}
QPushButton:hover { background: @muted; }
QPushButton:focus { border: 1px solid @accent; outline: none; }
QPushButton:disabled { color: @tertiary; background: @muted; border-color: @muted; }
QPushButton[variant="primary"] { background: @accent; color: white; border: 1px solid @accent; }
QPushButton[variant="primary"]:hover { background: @accentHover; border-color: @accentHover; }
QPushButton[variant="primary"]:pressed { background: @accentPressed; border-color: @accentPressed; }
QPushButton[variant="primary"]:focus { border: 2px solid @focusRing; }
QPushButton[variant="primary"]:disabled { background: @tertiary; border-color: @tertiary; color: white; }
QPushButton[variant="destructive"] { background: @red; color: white; border: 1px solid @red; }
QPushButton[variant="destructive"]:hover { background: @redText; border-color: @redText; }
QPushButton[variant="destructive"]:focus { border: 3px solid @text; }
QPushButton[variant="ghost"] { background: transparent; border: 1px solid transparent; color: @accent; padding: 0 10px; }
QPushButton[variant="ghost"]:hover { background: @accentTint; }
QPushButton[variant="ghost"]:focus { border: 1px solid @accent; }

QFrame[inputRow="true"] { background: @surface; border: 1px solid @border; border-radius: @controlRadiuspx; padding: 1px; }
QFrame[inputRow="true"][focused="true"] { border: 2px solid @accent; padding: 0; }
QFrame[inputRow="true"] QLineEdit { border: none; background: transparent; font-size: 14px; color: @text;
  selection-background-color: @accent; lineedit-password-character: 8226; }

QFrame[noticeBanner="true"] { border-radius: @controlRadiuspx; border: none; }
QFrame[noticeBanner="true"][kind="error"] { background: @redTint; }
QFrame[noticeBanner="true"][kind="error"] QLabel { color: @redText; }
QFrame[noticeBanner="true"][kind="hint"] { background: @accentTint; }
QFrame[noticeBanner="true"][kind="hint"] QLabel { color: @accentPressed; }

QWidget#pageTitleBar { background: transparent; border-bottom: 1px solid @border; }

QToolTip { background: @text; color: white; border: none; padding: 4px 8px; border-radius: 6px; }

QScrollBar:vertical { background: transparent; width: 10px; margin: 2px; }
QScrollBar::handle:vertical { background: @border; border-radius: 3px; min-height: 32px; }
QScrollBar::handle:vertical:hover { background: @tertiary; }
QScrollBar::add-line:vertical, QScrollBar::sub-line:vertical { height: 0; }
QScrollBar::add-page:vertical, QScrollBar::sub-page:vertical { background: transparent; }
)");
    // Each mark used in the template needs an entry here, or it stays in the sheet as invalid
    // text. No value contains "@", so one replacement cannot be caught by a later one.
    const std::pair<const char*, QString> values[] = {
        {"@focusRing", css(focusRing())},
        {"@accentHover", css(accentHover())},
        {"@accentPressed", css(accentPressed())},
        {"@accentTint", css(accentTint())},
        {"@accent", css(accent())},
        {"@redTint", css(redTint())},
        {"@redText", css(redText())},
        {"@red", css(systemRed())},
        {"@window", css(windowBackground())},
        {"@surface", css(surface())},
        {"@muted", css(surfaceMuted())},
        {"@border", css(border())},
        {"@secondary", css(textSecondary())},
        {"@tertiary", css(textTertiary())},
        {"@text", css(textPrimary())},
        {"@cardRadius", QString::number(cardRadius)},
        {"@controlRadius", QString::number(controlRadius)},
        {"@controlHeight", QString::number(controlHeight)},
    };
    // Longer names first in the table, so "@accentHover" is never cut by "@accent".
    for (const auto& [name, value] : values)
        sheet.replace(QLatin1String(name), value);
    return sheet;
}

void applyTheme(QApplication& app, UiFontLoading fonts)
{
    // With Now the faces are known before the font and sheet below are applied. With Deferred the
    // caller has to run registerUiFonts() itself.
    if (fonts == UiFontLoading::Now) registerUiFonts();
    // Installed once per application: later calls (tests set the theme per fixture) keep it.
    static QPointer<QStyle> style;
    // The application takes ownership in setStyle() and deletes the style with itself or when
    // another one replaces it. QPointer then turns null, so the next call installs a new style
    // instead of using a dangling pointer.
    if (!style) {
        style = new ClearButtonStyle;
        app.setStyle(style);
    }
    app.setFont(appFont());
    // Starting from the current palette keeps the roles not named here. setColor() without a group
    // sets the active, inactive and disabled colours alike, so the greyed look of disabled push
    // buttons comes from the style sheet.
    QPalette colours = app.palette();
    colours.setColor(QPalette::Window, palette::windowBackground());
    colours.setColor(QPalette::WindowText, palette::textPrimary());
    colours.setColor(QPalette::Base, palette::surface());
    colours.setColor(QPalette::Text, palette::textPrimary());
    colours.setColor(QPalette::Button, palette::surface());
    colours.setColor(QPalette::ButtonText, palette::textPrimary());
    colours.setColor(QPalette::Highlight, palette::accent());
    colours.setColor(QPalette::HighlightedText, Qt::white);
    colours.setColor(QPalette::PlaceholderText, palette::textTertiary());
    colours.setColor(QPalette::ToolTipBase, palette::textPrimary());
    colours.setColor(QPalette::ToolTipText, Qt::white);
    app.setPalette(colours);
    // Setting the sheet also restyles widgets that already exist, so it comes last, once style,
    // font and palette are in place.
    app.setStyleSheet(styleSheet());
}

void setChooserOptionStyle(QPushButton* button, int minHeight)
{
    // The button needs its object name before this call: the selector is built from it once, and a
    // later rename would leave the rules matching nothing. Selecting by name also keeps them off
    // any child widgets.
    const QString selector = QStringLiteral("QPushButton#") + button->objectName();
    button->setStyleSheet(
        QStringLiteral(
            "%1 { min-height: %2px; padding: 0; text-align: left; background: %3; border: 1px solid %4;"
            " border-radius: %5px; }"
            "%1:hover { background: %6; border-color: %7; }"
            "%1:focus { border: 2px solid %7; }")
            .arg(selector)
            .arg(minHeight)
            .arg(palette::surface().name(), palette::border().name())
            .arg(palette::controlRadius)
            .arg(palette::accentTint().name(), palette::accent().name()));
}

void setButtonVariant(QPushButton* button, ButtonVariant variant)
{
    // Stored as a string because the selector compares text; the enum's number would match no
    // rule.
    button->setProperty("variant", QString::fromLatin1(variantName(variant)));
    button->setCursor(Qt::PointingHandCursor);
    repolish(button);
}

void setTextRole(QLabel* label, TextRole role)
{
    label->setProperty("role", QString::fromLatin1(roleName(role)));
    repolish(label);
}

void repolish(QWidget* widget)
{
    // unpolish() drops what the style worked out for the old property value, and polish() then
    // matches the rules again. Without the pair the widget would keep its former look.
    widget->style()->unpolish(widget);
    widget->style()->polish(widget);
}

} // namespace quillo

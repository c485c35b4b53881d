#pragma once

#include <QFont>
#include <QString>

class QApplication;
class QLabel;
class QPushButton;
class QWidget;

namespace quillo {

// The look of a push button; the style sheet draws each variant.
enum class ButtonVariant {
    Primary,     // filled accent: the one main action of a screen or dialog
    Secondary,   // white with a hairline: every other action
    Destructive, // filled red: deletes or discards something
    Ghost,       // text only: back controls, toolbar icons
};

// The typographic role of a label; the style sheet gives each a size, weight and colour.
enum class TextRole {
    Display,   // the product name under the logo
    Title,     // a screen's headline
    PageTitle, // the centred bold title of a page's title bar
    Heading,   // a card's or dialog's heading
    Body,      // ordinary text
    Caption,   // secondary grey text under a heading
};

// The application font: "Quillo UI" (registerUiFonts) for the app's own texts, then "Noto Sans CJK SC" and
// further fallbacks for any other character, so Chinese never renders in Japanese glyph shapes.
QFont appFont();
// Registers "Quillo UI" (Regular and Bold, assets/fonts: Noto Sans CJK SC cut down to the app's texts) from
// the library's resources, read in place. Once per process; later calls only repeat whether it worked.
bool registerUiFonts();
// The one style sheet of the application, built from the palette.
QString styleSheet();

// When applyTheme registers the UI fonts.
enum class UiFontLoading {
    Now,      // at once: tools and tests lay text out right away
    Deferred, // by the caller (start-up), after the window's first map and before any text is laid out
};
// Sets the application's font, palette and style sheet. Call once after creating the QApplication.
void applyTheme(QApplication& app, UiFontLoading fonts = UiFontLoading::Now);

// Marks a button with its variant and a pointing-hand cursor.
void setButtonVariant(QPushButton* button, ButtonVariant variant);
// A chooser's large option button (named by its object name): a bordered surface that takes the accent
// tint on hover and an accent border on focus; `minHeight` in pixels.
void setChooserOptionStyle(QPushButton* button, int minHeight);
// Marks a label with its typographic role.
void setTextRole(QLabel* label, TextRole role);
// Re-applies the style sheet after a dynamic property used by it changed.
void repolish(QWidget* widget);

} // namespace quillo

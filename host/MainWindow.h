#pragma once

#include <QWidget>

namespace quillo {

// The one main window: 1000 × 720 centred on the screen, never smaller than 820 × 600, filled entirely by
// the application's view; its background moves the window. Closing it ends the program.
class MainWindow : public QWidget
{
    Q_OBJECT

public:
    static constexpr QSize initialSize{1000, 720};
    static constexpr QSize minimumContentSize{820, 600};

    explicit MainWindow(QWidget* parent = nullptr);

    // The widget the application fills.
    QWidget* view() const { return m_view; }
    // Shows, raises and focuses the window (also when another start asks for it).
    void bringToFront();
    // Opens at the place saved in `settingsFile` (when it is still on a screen) and saves the place there
    // when the window closes.
    void rememberPlacementIn(const QString& settingsFile);

protected:
    void closeEvent(QCloseEvent* event) override;

private:
    QWidget* m_view;
    QString m_placementFile;
};

} // namespace quillo

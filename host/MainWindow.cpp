/*
 * Opens the window at a default place, lets a saved placement override it, and writes the
 * placement back on close. rememberPlacementIn does the restoring and also arms the saving: until
 * it has been given a path, closeEvent stores nothing.
 */
#include "host/MainWindow.h"

#include "host/WindowDrag.h"
#include "host/WindowPlacement.h"

#include <QCloseEvent>
#include <QGuiApplication>
#include <QLoggingCategory>
#include <QScreen>
#include <QVBoxLayout>

namespace quillo {

Q_LOGGING_CATEGORY(lcWindow, "quillo.window")

MainWindow::MainWindow(QWidget* parent) : QWidget(parent), m_view(new QWidget(this))
{
    setObjectName(QStringLiteral("mainWindow"));
    setWindowTitle(QStringLiteral("Quillo"));
    setMinimumSize(minimumContentSize);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(m_view);
    m_view->setObjectName(QStringLiteral("appView"));

    resize(initialSize);
    if (const QScreen* screen = QGuiApplication::primaryScreen()) {
        // On an available area of 1920 × 1080 at the origin this puts the top left corner at (460,
        // 180).
        QRect frame(QPoint(), initialSize);
        frame.moveCenter(screen->availableGeometry().center());
        move(frame.topLeft());
    }
    // Owned by the window through its QObject parent, so nothing here deletes it.
    new WindowDrag(this);
}

void MainWindow::bringToFront()
{
    // show() alone would leave a minimised window minimised.
    if (isMinimized()) showNormal();
    show();
    raise();
    activateWindow();
}

void MainWindow::rememberPlacementIn(const QString& settingsFile)
{
    m_placementFile = settingsFile;
    const std::optional<WindowPlacement> saved = loadWindowPlacement(settingsFile);
    if (!saved) return;
    QList<QRect> screens;
    for (const QScreen* screen : QGuiApplication::screens())
        screens.append(screen->availableGeometry());
    const QScreen* primary = QGuiApplication::primaryScreen();
    setGeometry(chooseWindowGeometry(saved, screens, primary ? primary->availableGeometry() : QRect(),
                                     initialSize, minimumContentSize));
    // Maximising comes after setGeometry, so that the restored geometry is the one the window
    // returns to when unmaximised.
    if (saved->maximized) setWindowState(windowState() | Qt::WindowMaximized);
}

void MainWindow::closeEvent(QCloseEvent* event)
{
    // normalGeometry() is the size before maximising; geometry() would record the maximised one. A
    // failed save is logged and the window still closes.
    if (!m_placementFile.isEmpty() &&
        !saveWindowPlacement(m_placementFile, WindowPlacement{normalGeometry(), isMaximized()}))
        qCWarning(lcWindow) << "Saving the window's place failed:" << m_placementFile;
    QWidget::closeEvent(event);
}

} // namespace quillo

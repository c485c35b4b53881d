#include "host/MainWindow.h"

#include "host/WindowDrag.h"

#include <QGuiApplication>
#include <QScreen>
#include <QVBoxLayout>

namespace quillo {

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
        QRect frame(QPoint(), initialSize);
        frame.moveCenter(screen->availableGeometry().center());
        move(frame.topLeft());
    }
    new WindowDrag(this);
}

void MainWindow::bringToFront()
{
    if (isMinimized()) showNormal();
    show();
    raise();
    activateWindow();
}

} // namespace quillo

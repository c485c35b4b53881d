// The yardstick for the start-up benchmark: an empty Qt Widgets window of the app's size.
#include <QApplication>
#include <QWidget>

int main(int argc, char** argv)
{
    QApplication app(argc, argv);
    QWidget window;
    window.resize(1000, 720);
    window.show();
    return app.exec();
}

// A floor for the window: the empty window plus the least the app must do at start: one line of Chinese
// text in the app's UI font (FLOOR_FONT: a font file to register first) and the mandatory HTTPS request
// (to an address that cannot answer). Whatever quillo costs above this is its own.
#include <QApplication>
#include <QFontDatabase>
#include <QLabel>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QVBoxLayout>
#include <QWidget>

int main(int argc, char** argv)
{
    QApplication app(argc, argv);
    const QString fontFile = qEnvironmentVariable("FLOOR_FONT");
    if (!fontFile.isEmpty()) {
        const int id = QFontDatabase::addApplicationFont(fontFile);
        const QStringList families = QFontDatabase::applicationFontFamilies(id);
        if (!families.isEmpty()) app.setFont(QFont(families.first(), 14));
    }
    QWidget window;
    window.resize(1000, 720);
    auto* layout = new QVBoxLayout(&window);
    layout->addWidget(new QLabel(QStringLiteral("正在加载账户…"), &window));
    window.show();
    QNetworkAccessManager network;
    QNetworkReply* reply =
        network.get(QNetworkRequest(QUrl(QStringLiteral("https://quillo.invalid/api/version"))));
    QObject::connect(reply, &QNetworkReply::finished, reply, &QObject::deleteLater);
    return app.exec();
}

#pragma once

#include <QPointer>
#include <QWidget>

class QVBoxLayout;

namespace quillo {

class Card;

// A modal popup inside the window: the whole window is dimmed and a card is shown centred over it.
// Nothing behind it can be clicked or reached with the keyboard while it is open. Subclasses fill
// cardLayout(); done() closes it, emits `finished` and deletes it later. Await it with
// awaitAnswer(overlay, &ModalOverlay::finished) (app/common/AwaitAnswer.h), never qCoro on the signal: it
// answers exactly once, also when the window closes under it (with the Escape result, or `dismissed`).
class ModalOverlay : public QWidget
{
    Q_OBJECT

public:
    // The result when the popup closes without a choice (its window closed and it ignores Escape).
    static constexpr int dismissed = -1;

    // `anchor` is any widget of the window to cover.
    explicit ModalOverlay(QWidget* anchor, int maximumCardWidth = 420);

    // Shows the overlay over the window; awaiting `finished` tells when it closed.
    void open();
    // Closes the overlay with a result (once; later calls do nothing).
    void done(int result);
    // The result that Escape gives; -1 ignores Escape.
    void setEscapeResult(int result) { m_escapeResult = result; }

    Card* card() const { return m_card; }
    QVBoxLayout* cardLayout() const;

Q_SIGNALS:
    void finished(int result);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    void paintEvent(QPaintEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    bool focusNextPrevChild(bool next) override;

private:
    void placeCard();

    Card* m_card;
    QPointer<QWidget> m_previousFocus;
    int m_maximumCardWidth;
    int m_escapeResult = -1;
    bool m_opened = false;
    bool m_done = false;
};

} // namespace quillo

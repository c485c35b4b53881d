#pragma once

#include "app/vault/VaultRepository.h"

#include <QFrame>
#include <QString>

#include <functional>
#include <optional>

class QLabel;
class QPushButton;

namespace quillo {

class BusyIndicator;
class SyncEngine;

// What the sync status card shows, derived from the engine's state alone (the card keeps none).
struct SyncCardView
{
    enum class Symbol { Progress, Cloud, Warning };
    enum class Action { None, SignIn, SyncNow };

    Symbol symbol = Symbol::Cloud;
    QString title;
    QString detail;
    std::optional<QString> pendingLine; // only while changes wait
    QString lastSuccessLine;            // in the device's local time
    std::optional<QString> retryHint;   // only for a failure the app retries by itself
    QString buttonLabel;
    Action action = Action::None;
    bool errorTint = false;
};

SyncCardView syncCardView(const SyncSnapshot& snapshot, bool running,
                          const std::optional<QString>& lastError);

// How synchronisation stands, with the one action that fits: sign in, sync now or retry. Redrawn at
// every notification of the engine.
class SyncStatusCard : public QFrame
{
    Q_OBJECT

public:
    SyncStatusCard(SyncEngine& engine, std::function<void()> signInAction, QWidget* parent = nullptr);

    const SyncCardView& view() const { return m_view; }
    QLabel* titleLabel() const { return m_title; }
    QLabel* detailLabel() const { return m_detail; }
    QLabel* pendingLabel() const { return m_pending; }
    QLabel* lastSuccessLabel() const { return m_lastSuccess; }
    QLabel* retryHintLabel() const { return m_retryHint; }
    QPushButton* actionButton() const { return m_button; }

    void redraw();
    // Draws a given view (the screenshot tool shows every row of the table this way).
    void show(const SyncCardView& view);
    using QFrame::show;

private:
    void act();

    SyncEngine& m_engine;
    std::function<void()> m_signInAction;
    SyncCardView m_view;
    BusyIndicator* m_busy;
    QLabel* m_symbol;
    QLabel* m_title;
    QLabel* m_detail;
    QLabel* m_pending;
    QLabel* m_lastSuccess;
    QLabel* m_retryHint;
    QPushButton* m_button;
};

} // namespace quillo

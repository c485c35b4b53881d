#pragma once

#include <QWidget>

namespace quillo {

// The application logo with the product name "Quillo": stacked (logo above a large name) for
// welcome and gate screens, inline (side by side) for the home screen's sidebar.
class BrandHeader : public QWidget
{
    Q_OBJECT

public:
    enum class Layout { Stacked, Inline };

    explicit BrandHeader(Layout layout = Layout::Stacked, QWidget* parent = nullptr);

    // The packaged logo, `size` logical pixels square with rounded corners.
    static QPixmap logo(int size, qreal devicePixelRatio = 2.0);
};

} // namespace quillo

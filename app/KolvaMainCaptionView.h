// The caption bar of the frameless main frame: the application image, the product name
// (followed by the open vault's folder name) and the minimise, maximise/restore and close
// buttons. Dragging it moves the frame, a double click maximises or restores, a right
// click opens the system menu. Its buttons act only by posting system commands to the
// frame, where close becomes the frame's close request. UI thread only.
#pragma once

#include "KolvaWindowBase.h"

#include <QFont>
#include <QPoint>
#include <QRect>

#include <cstdint>
#include <memory>
#include <string>

class KolvaMainFrame;

class KolvaMainCaptionView : public KolvaWindowBase {
    Q_OBJECT

public:
    enum Button : uint32_t { NoButton = 0, MinimizeButton = 1, MaximizeButton = 2, CloseButton = 3 };

    static constexpr int kButtonWidth = 46;
    static constexpr int kIconSize = 22;
    static constexpr int kLeftMargin = 12;

    static std::unique_ptr<KolvaMainCaptionView> createInstance(KolvaApp* app, KolvaMainFrame* frame);
    ~KolvaMainCaptionView() override;

    intptr_t handleMessage(uint32_t message, uintptr_t wParam, KolvaMessageParam& lParam) override;

    // The title font's family; empty means the family of the UI font preset.
    void applyFont(const std::string& family);
    void applyTheme();
    const std::string& fontFamily() const { return m_fontFamily; }

    // The button under a point (close tested first, then maximise, then minimise).
    uint32_t hitTest(const QPoint& pos) const;
    QRect iconRect() const;
    QRect buttonRect(uint32_t button) const;
    uint32_t hoverButton() const { return m_hoverButton; }
    uint32_t pressedButton() const { return m_pressedButton; }

    // The product name, and " - " with the vault folder's own name when a vault is open.
    static std::string s_captionText(const std::string& vaultFolder);

protected:
    void paintEvent(QPaintEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void mouseDoubleClickEvent(QMouseEvent* event) override;
    void leaveEvent(QEvent* event) override;

private:
    KolvaMainCaptionView(KolvaApp* app, KolvaMainFrame* frame);

    void _postButtonCommand(uint32_t button);
    void _showSystemMenu(const QPoint& globalPos);
    void _press(uint32_t button);

    KolvaMainFrame* m_frame;
    uint32_t m_hoverButton = NoButton;
    uint32_t m_pressedButton = NoButton;
    QFont m_titleFont;
    std::string m_fontFamily;
    // A press on the title area moves the frame once the mouse moves.
    bool m_movePending = false;
    bool m_moving = false;
    QPoint m_moveStartCursor;
    QPoint m_moveStartFramePos;
};

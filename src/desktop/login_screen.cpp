// The sign-in screen: the brand panel with the exit button, the form that signs in through the service client
// (which stores the access token), and the links to create an account or reset a password on the configured
// server. A successful sign-in hands over to the main window.
#include <QDesktopServices>
#include <QFontMetrics>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QUrl>
#include <QVBoxLayout>

#include "desktop/app.h"
#include "util/text.h"

namespace halvane::desktop {
namespace {

QLabel* text_label(QWidget* parent, const QString& text, const QFont& font, const QString& color) {
    auto* label = new QLabel(text, parent);
    label->setFont(font);
    label->setStyleSheet(QString("color: %1;").arg(color));
    label->setTextInteractionFlags(Qt::NoTextInteraction);
    return label;
}

// The heading's font: 31 points, smaller only where the installed family is too wide for the brand panel.
QFont heading_font(int room) {
    QFont font = ui_font(Face::semibold, 31);
    for (double points = 31; points > 20; points -= 1) {
        font.setPointSizeF(points);
        if (QFontMetrics(font).horizontalAdvance("Backup that stays") <= room) break;
    }
    return font;
}

// The host of an origin such as "https://backup.halvane.com"; the origin itself when it has none.
QString host_of(const char* origin) {
    const QUrl url(QString::fromUtf8(origin));
    return url.host().isEmpty() ? QString::fromUtf8(origin) : url.host();
}

std::string error_text(std::exception_ptr error) {
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& failure) {
        return failure.what();
    } catch (...) {
        return "Sign-in failed for an unknown reason. Please try again.";
    }
}

}  // namespace

void HalvaneApp::show_login(const std::string& error) {
    QWidget* frame = new_screen();
    auto* row = new QHBoxLayout(frame);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(0);

    // The brand panel.
    auto* brand = new QWidget(frame);
    fill_background(brand, QColor("#0a1b2d"));
    brand->setFixedWidth(510);
    row->addWidget(brand);
    auto* story = new QVBoxLayout(brand);
    story->setContentsMargins(58, 55, 58, 30);
    story->setSpacing(0);
    auto* mark = new QLabel(brand);
    if (!logo.isNull()) mark->setPixmap(QPixmap::fromImage(logo));
    story->addWidget(mark, 0, Qt::AlignLeft);
    story->addSpacing(80);
    story->addWidget(text_label(brand, "Backup that stays\nout of your way.", heading_font(510 - 2 * 58), "#ffffff"));
    story->addSpacing(22);
    story->addWidget(
        text_label(brand, "Changed chunks only. Encrypted before transfer.\nManaged through your Halvane account.",
                   ui_font(Face::regular, 11), "#a2b7ce"));
    story->addStretch(1);
    story->addWidget(button(
                         brand, "Exit Halvane\xe2\x80\xa6", [this] { exit_app(); }, true),
                     0, Qt::AlignLeft);

    // The form column.
    auto* form = new QWidget(frame);
    fill_background(form, QColor(COLORS.bg));
    row->addWidget(form, 1);
    auto* column = new QVBoxLayout(form);
    column->setContentsMargins(80, 145, 80, 12);
    column->setSpacing(0);
    column->addWidget(text_label(form, "SIGN IN", ui_font(Face::bold, 9), COLORS.blue));
    column->addSpacing(9);
    column->addWidget(text_label(form, "Welcome back", ui_font(Face::semibold, 25), COLORS.text));
    ui.login_error = nullptr;
    if (!error.empty()) {
        column->addSpacing(18);
        auto* box = new QLabel(QString::fromStdString(error), form);
        box->setFont(ui_font(Face::regular, 9));
        box->setWordWrap(true);
        box->setStyleSheet("QLabel { background: #351a25; color: #ff9caa; padding: 9px 12px; }");
        box->setTextInteractionFlags(Qt::TextSelectableByMouse);
        // The text wraps at 420 pixels while the box spans the column.
        auto* holder = new QWidget(form);
        fill_background(holder, QColor("#351a25"));
        auto* inside = new QHBoxLayout(holder);
        inside->setContentsMargins(0, 0, 0, 0);
        inside->setSpacing(0);
        box->setMaximumWidth(420 + 24);
        inside->addWidget(box, 1);
        inside->addStretch(0);
        column->addWidget(holder);
        ui.login_error = box;
    }
    ui.login_email = field(form, "Email address");
    ui.login_password = field(form, "Password", true);
    QObject::connect(ui.login_password.data(), &QLineEdit::returnPressed, this, [this] { login(); });
    column->addSpacing(26);
    ui.login_button = button(form, "Sign in", [this] { login(); });
    ui.login_button->fill_width = true;  // as wide as the form column
    ui.login_button->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    column->addWidget(ui.login_button);
    column->addSpacing(20);
    column->addWidget(text_label(form, "Create accounts and manage plans at " + host_of(DEFAULT_SERVER_URL),
                                 ui_font(Face::regular, 9), COLORS.muted));
    column->addSpacing(12);

    auto* links = new QHBoxLayout();
    links->setSpacing(14);
    const std::pair<const char*, const char*> pages[] = {{"Create account", "/register"},
                                                         {"Forgot password?", "/forgot-password"}};
    for (const auto& [label, path] : pages) {
        auto* link = new QPushButton(label, form);
        link->setFlat(true);
        link->setCursor(Qt::PointingHandCursor);
        link->setFont(ui_font(Face::semibold, 9));
        link->setStyleSheet(QString("QPushButton { color: %1; background: %2; border: none; padding: 2px 0px; }"
                                    " QPushButton:hover { text-decoration: underline; }")
                                .arg(COLORS.blue, COLORS.bg));
        // The origin is read at the click: the links follow the configured server, which may change.
        const std::string suffix = path;
        QObject::connect(link, &QPushButton::clicked, this, [this, suffix] {
            QDesktopServices::openUrl(QUrl(QString::fromStdString(config->server_url() + suffix)));
        });
        links->addWidget(link);
    }
    links->addStretch(1);
    column->addLayout(links);
    column->addStretch(1);
    ui.login_email->setFocus();
}

QLineEdit* HalvaneApp::field(QWidget* parent, const QString& label, bool masked) {
    auto* layout = static_cast<QBoxLayout*>(parent->layout());
    layout->addSpacing(21);
    auto* caption = text_label(parent, label, ui_font(Face::semibold, 9), COLORS.text);
    layout->addWidget(caption);
    layout->addSpacing(7);
    auto* entry = new QLineEdit(parent);
    entry->setFont(ui_font(Face::regular, 11));
    entry->setFrame(false);
    entry->setStyleSheet(QString("QLineEdit { background: %1; color: %2; border: 1px solid %3; padding: 11px 12px;"
                                 " selection-background-color: %5; selection-color: %2; }"
                                 " QLineEdit:focus { border: 1px solid %4; }")
                             .arg(COLORS.panel, COLORS.text, COLORS.line, COLORS.blue, COLORS.panel2));
    if (masked) {
        entry->setEchoMode(QLineEdit::Password);
        // "•" in place of each typed character, whatever the platform style would choose.
        entry->setStyleSheet(entry->styleSheet() + " QLineEdit { lineedit-password-character: 8226; }");
    }
    caption->setBuddy(entry);
    layout->addWidget(entry);
    return entry;
}

void HalvaneApp::login() {
    if (!ui.login_email || !ui.login_password) return;
    // Return in the password field reaches here even while a sign-in is under way.
    if (ui.login_button && !ui.login_button->isEnabled()) return;
    const std::string email = trim(ui.login_email->text().toStdString());
    const std::string password = ui.login_password->text().toStdString();
    if (email.empty() || password.empty()) {
        show_warning("Sign in", "Enter your email and password.");
        return;
    }
    if (ui.login_button) {
        ui.login_button->setEnabled(false);
        ui.login_button->set_text("Signing in\xe2\x80\xa6");
    }
    run_async<ordered_json>(
        [this, email, password] {
            api->login(email, password);
            return connect_existing();
        },
        [this](const ordered_json& result, std::exception_ptr error) { after_login(result, error); });
}

void HalvaneApp::after_login(const ordered_json&, std::exception_ptr error) {
    if (error) {
        if (ui.login_button) {
            ui.login_button->setEnabled(true);
            ui.login_button->set_text("Sign in");
        }
        show_error("Could not sign in", error_text(error));
        return;
    }
    scheduler->start();
    show_main();
    start_connection_monitor();
}

}  // namespace halvane::desktop

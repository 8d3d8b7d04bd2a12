#pragma once

#include <QElapsedTimer>
#include <QLabel>

#include <chrono>
#include <vector>

namespace vantro {

// A label that tells where a run is: the percent figure or the path in hand.
// Its accessible name stays what the window calls it; a screen reader reads
// the text itself as the label's text, value and description, and the
// figure also as a progress value of 0 to 100.
class ReadoutLabel : public QLabel {
    Q_OBJECT

public:
    enum class Kind { Figure, Status };

    explicit ReadoutLabel(QWidget* parent, Kind kind = Kind::Figure);
    Kind kind() const { return kind_; }

private:
    Kind kind_;
};

// Tells a screen reader what changed on the labels, at most once in a while:
// a reader that spoke every frame's figure would say nothing else. What
// changed last is told at the end all the same.
class PoliteAnnouncer {
public:
    static constexpr std::chrono::milliseconds kPace{2000};

    explicit PoliteAnnouncer(std::vector<QLabel*> labels);

    // After the labels were set: tells their changes once kPace has passed
    // since the last time.
    void announceChanges();
    // Tells their changes now, as at the end of a run.
    void announceNow();

private:
    struct Told {
        QLabel* label;
        QString text;
    };
    std::vector<Told> told_;
    QElapsedTimer sinceLast_;
};

} // namespace vantro

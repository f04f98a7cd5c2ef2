// The engine's events as the status numbers they stand for, one call a number, for the tests and
// fuzzers that compare what a session said as sequences of numbers.
#pragma once

#include <functional>
#include <utility>

#include "engine/events.h"

class CStatusNumbers final : public flash::IEvents {
  public:
    using Sink = std::function<void(unsigned value, int code)>;
    explicit CStatusNumbers(Sink sink) : m_sink(std::move(sink)) {}
    void OnVersion(const flash::VersionEvent& event) override { Tell(event); }
    void OnProgress(const flash::ProgressEvent& event) override { Tell(event); }
    void OnEnd(const flash::EndEvent& event) override { Tell(event); }
    // Each status that `event` stands for, in order, to the sink.
    template <class Event> void Tell(const Event& event) {
        flash::StatusNote notes[2];
        const int count = flash::StatusesOf(event, notes);
        for (int i = 0; i < count; ++i)
            m_sink(notes[i].value, notes[i].code);
    }

  private:
    Sink m_sink;
};

#pragma once
// The family of diagnostic observers that show one download while it runs
// (TextVisualizer, GuiVisualizer). A marker only: visualizers never change
// the download, they just listen to the client's events.

namespace kelvrautil::tools {

class Visualizer {
public:
    virtual ~Visualizer() = default;

protected:
    Visualizer() = default;
    Visualizer(const Visualizer&) = default;
    Visualizer& operator=(const Visualizer&) = default;
};

}  // namespace kelvrautil::tools

#include "output_choice.h"

#include "wave_out.h"

namespace {

bool ServerOutputChosen = false;   // the chosen device is PulseOutput()

}  // namespace

std::vector<TOutputDeviceInfo> ListOutputDevices(std::string& error) { return ListPulseSinks(error); }

bool UseOutputDevice(const std::string& request, std::string& error) {
    std::string listError;
    const std::vector<TOutputDeviceInfo> sinks = ListPulseSinks(listError);
    if (request.empty()) {
        // With a sound server, its own output: it follows the server's default and survives
        // the loss of the sink or the server. Without one, PortAudio's default as before.
        ServerOutputChosen = !listError.size();
        PulseOutput().SetSink("");
        WaveSetDevice(ServerOutputChosen ? &PulseOutput() : nullptr);
        return true;
    }
    if (!listError.empty()) {
        error = listError;
        return false;
    }
    const std::string name = ResolvePulseSink(sinks, request, error);
    if (name.empty()) return false;
    PulseOutput().SetSink(name);
    ServerOutputChosen = true;
    WaveSetDevice(&PulseOutput());
    return true;
}

bool SwitchOutputDevice(const std::string& sinkName) {
    if (!ServerOutputChosen) return false;
    PulseOutput().SetSink(sinkName);
    return true;
}

bool HoldOutput(bool hold) { return ServerOutputChosen && PulseOutput().SetHeld(hold); }

std::string OutputDeviceInUse() { return ServerOutputChosen ? PulseOutput().SinkInUse() : std::string(); }

#include "output_choice.h"

#include "wave_out.h"

namespace {

bool ServerOutputChosen = false;   // the chosen device is PulseOutput()

// The output named exactly `request`, else the one whose name or description contains it.
const TOutputDeviceInfo* Resolve(const std::vector<TOutputDeviceInfo>& outputs, const std::string& request,
                                 std::string& error) {
    for (const TOutputDeviceInfo& output : outputs)
        if (output.Name == request) return &output;
    std::vector<const TOutputDeviceInfo*> matches;
    for (const TOutputDeviceInfo& output : outputs)
        if (output.Name.find(request) != std::string::npos || output.Description.find(request) != std::string::npos)
            matches.push_back(&output);
    if (matches.size() == 1) return matches[0];
    std::string choices;
    for (const TOutputDeviceInfo& output : outputs) choices += (choices.empty() ? "" : ", ") + output.Name;
    if (outputs.empty()) choices = error.empty() ? "none" : "none (" + error + ")";
    error = std::string(matches.empty() ? "no output device matches '" : "more than one output device matches '") +
            request + "'; the devices are: " + choices;
    return nullptr;
}

}  // namespace

std::vector<TOutputDeviceInfo> ListOutputDevices(std::string& error) {
    std::string serverError, portAudioError;
    bool mute = false;
    std::vector<TOutputDeviceInfo> outputs = ListPulseSinks(serverError, &mute);
    if (mute || SoundServerStopAsked()) {
        // PortAudio's probe would reach the same server through ALSA and wait on it for minutes
        // (a stop that cut the server's listing short leaves that server's state unknown).
        error = serverError;
        return outputs;
    }
    for (TOutputDeviceInfo& output : ListPortAudioOutputs(portAudioError)) {
        // With a sound server, its default is the default output.
        if (serverError.empty()) output.IsDefault = false;
        outputs.push_back(std::move(output));
    }
    if (outputs.empty()) error = serverError.empty() ? portAudioError : serverError;
    return outputs;
}

bool UseOutputDevice(const std::string& request, std::string& error) {
    if (request.empty()) {
        // With a sound server, its own output: it follows the server's default and survives
        // the loss of the sink or the server. Without one, PortAudio's default as before.
        // A server that takes the connection and does not answer is chosen too: its output
        // gives up within a second and says so, where PortAudio would wait on it for minutes.
        std::string serverError;
        bool mute = false;
        ListPulseSinks(serverError, &mute);
        ServerOutputChosen = serverError.empty() || mute;
        PulseOutput().SetSink("");
        SetPortAudioDevice("");
        WaveSetDevice(ServerOutputChosen ? &PulseOutput() : nullptr);
        return true;
    }
    const std::vector<TOutputDeviceInfo> outputs = ListOutputDevices(error);   // why there are none, if so
    const TOutputDeviceInfo* output = Resolve(outputs, request, error);
    if (!output) return false;
    ServerOutputChosen = output->HostApi == kPulseHostApi;
    PulseOutput().SetSink(ServerOutputChosen ? output->Name : "");
    SetPortAudioDevice(ServerOutputChosen ? "" : output->Name);
    WaveSetDevice(ServerOutputChosen ? &PulseOutput() : nullptr);
    return true;
}

bool SwitchOutputDevice(const std::string& sinkName) {
    if (!ServerOutputChosen) return false;
    PulseOutput().SetSink(sinkName);
    return true;
}

bool HoldOutput(bool hold) { return ServerOutputChosen && PulseOutput().SetHeld(hold); }

std::string OutputDeviceInUse() { return ServerOutputChosen ? PulseOutput().SinkInUse() : std::string(); }

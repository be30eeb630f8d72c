/*
 * Drives the probe program over two pipes: a command letter goes down one, a status line comes
 * back on the other. Closing the command pipe is what ends the probe, so the destructor closes it
 * and waits before it closes the answers.
 */
#include "hold_probe.h"

#include <unistd.h>

#include <string>

HoldProbe::HoldProbe(XnDeviceSharingMode mode, const std::vector<EnvChange>& changes)
{
    int commandsRead = -1;
    int answersWrite = -1;
    if (!MakePipe(commandsRead, commands_))
        return;
    if (!MakePipe(answers_, answersWrite))
    {
        // commands_ stays open for Exit to close; process_.id is still -1, so Send refuses.
        close(commandsRead);
        return;
    }
    ChildStreams streams;
    streams.in.fd = commandsRead;
    streams.out.fd = answersWrite;
    streams.err.path = kNullDevice;
    process_ = StartProgram({QU_SIM_HOLD_PROBE, mode == XN_DEVICE_EXCLUSIVE ? kProbeExclusive : kProbeShared}, streams,
                            changes);
    // the probe holds its own copies: its answers end when it does
    close(commandsRead);
    close(answersWrite);
}

HoldProbe::~HoldProbe()
{
    Exit();
    if (answers_ >= 0)
        close(answers_);
}

bool HoldProbe::Send(char command)
{
    return process_.id != -1 && commands_ >= 0 && write(commands_, &command, 1) == 1;
}

XnStatus HoldProbe::Call(char command)
{
    if (!Send(command))
        return XN_STATUS_ERROR;
    // one line: the status in decimal
    std::string line;
    // The loop also stops when the probe ends; an empty line then makes stoul throw, which becomes
    // XN_STATUS_ERROR.
    for (char c = 0; read(answers_, &c, 1) == 1 && c != '\n';)
        line += c;
    try
    {
        return static_cast<XnStatus>(std::stoul(line));
    }
    catch (...)
    {
        return XN_STATUS_ERROR;
    }
}

ChildExit HoldProbe::Exit()
{
    if (commands_ >= 0)
        close(commands_);
    // Exit runs again in the destructor, which must not close a reused descriptor number.
    commands_ = -1;
    return WaitForChild(process_);
}

ChildExit HoldProbe::Kill()
{
    KillProcess(process_);
    return Exit();
}

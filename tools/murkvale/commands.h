// Command families of the murkvale tool. Each returns the process exit status:
// 0 success, 1 operation failed, 2 bad arguments.
#pragma once

namespace murk::tool {

int CmdActivate(int argc, char** argv);
int CmdCrypt(int argc, char** argv);
int CmdDeactivate(int argc, char** argv);
int CmdStatus(int argc, char** argv);
int CmdDrv(int argc, char** argv);
int CmdShare(int argc, char** argv);
int CmdDecryptFile(int argc, char** argv);
int CmdNet(int argc, char** argv);
int CmdXray(int argc, char** argv);

}  // namespace murk::tool

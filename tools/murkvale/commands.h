// Command families of the murkvale tool. Each returns the process exit status:
// 0 success, 1 operation failed, 2 bad arguments.
#pragma once

namespace murk::tool {

int CmdCrypt(int argc, char** argv);
int CmdDrv(int argc, char** argv);

}  // namespace murk::tool

// libtavtoken.so is made of the token layer's components; this unit only
// gives the library a body of its own until the exported functions arrive.
namespace murk::tavtoken {}

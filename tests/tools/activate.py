# A stand-in for a service manager's socket activation: binds and listens on
# a Unix-domain socket owned by root with GROUP and mode 0660, then becomes
# USER:GROUP and runs the command with the socket as descriptor 3, LISTEN_PID
# its own process ID and LISTEN_FDS=1. The socket file stays when it ends.
#   python3 activate.py PATH USER GROUP COMMAND...
import grp
import os
import pwd
import socket
import sys

path, user, group = sys.argv[1:4]
command = sys.argv[4:]
gid = grp.getgrnam(group).gr_gid
uid = pwd.getpwnam(user).pw_uid

listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
listener.bind(path)
os.chown(path, 0, gid)
os.chmod(path, 0o660)
listener.listen(16)
os.dup2(listener.fileno(), 3)  # inheritable, unlike the original
os.setgroups([])
os.setgid(gid)
os.setuid(uid)
env = dict(os.environ, LISTEN_PID=str(os.getpid()), LISTEN_FDS="1")
os.execve(command[0], command, env)

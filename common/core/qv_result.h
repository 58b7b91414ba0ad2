// Result codes of the request path, shared by every worker type and the adapter.
#pragma once

// Result codes of the request path.
#define QV_TRUE 1
#define QV_FALSE 0
#define QV_SOCKET_CLOSED (-2)
#define QV_ERR_FATAL (-3)
#define QV_ERR_CLIENT (-4)
#define QV_ERR_SERVER (-5)
#define QV_ERR_CLIENT_READ (-6)
#define QV_ERR_CLIENT_WRITE (-7)
#define QV_ERR_STATUS (-8)
#define QV_ERR_STATUS_FATAL (-9)
#define QV_ERR_REPLY_TIMEOUT (-10)
#define QV_ERR_PROTOCOL (-11)

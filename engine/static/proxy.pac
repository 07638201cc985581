// Proxy auto-configuration of the Korvane engine. The engine on this
// machine's loopback port takes only what it may accelerate; everything
// else goes straight to the network. Served fresh on every request, with
// the engine's port and the current strategy patterns filled in.

function FindProxyForURL(url, host) {
    if (host.indexOf(".") < 0) return "DIRECT";
    if (host == "127.0.0.1") return "DIRECT";
    if (host == "localhost") return "DIRECT";
    if (host == "@LOCAL_HOST_NAME@") return "DIRECT";
    var port = parsePort(url, "80");
    if (url.match(/^https?:\/\/vrell\..+\..+/)
        || url.match(/^https?:\/\/([^\/:@.]+\.)?@MAKER_DOMAIN_PATTERN@(:(80|443))?\/vrell\//i)
        || url.match(/^https?:\/\/(config|proxyapi|services)\.@MAKER_DOMAIN_PATTERN@(:(80|443))?(\/|$)/i)
@CUSTOM_ACCELERATOR_EXPRESSION@
        ) {
        return "PROXY 127.0.0.1:@PORT@ ; DIRECT";
    }
    return "DIRECT";
}

function parsePort(url, defaultPort) {
    var rest = url.split("://")[1];
    if (rest == null) return defaultPort;
    var hostPort = rest.split("/")[0];
    var colon = hostPort.indexOf(":");
    if (colon < 0) return defaultPort;
    var port = hostPort.substring(colon + 1);
    return port.length > 0 ? port : defaultPort;
}

pong = true

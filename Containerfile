# Hexbrawl served one game per connection on port 4444, as hexbrawl-serve
# serves it, inside a container that is the game's jail.
#
#   podman build --format docker -t hexbrawl .
#   podman run --rm --read-only --cap-drop=ALL --security-opt no-new-privileges \
#     --ulimit nofile=1024:1024 --ulimit nproc=1024:1024 \
#     -p 4444:4444 -v ./flag.txt:/run/secrets/flag:ro hexbrawl
#
# The flag is never part of the image: mount it read-only at /run/secrets/flag
# (readable by the container's user, uid 4444). Arguments after the image are
# the server's: --web serves the page on 8080 (with --tcp-port 4444, terminals
# and the HEALTHCHECK still have 4444), --record /var/lib/hexbrawl/recordings
# records into a volume mounted there (the folder is 4444's, 0700, and a new
# named volume takes that on). Build with --build-arg PROGRAM=hexbrawl-lists
# to serve the list-based build instead; podman keeps the HEALTHCHECK below
# only with --format docker.

# The page's terminal (xterm.js), fetched at the versions its lock file pins:
# an image from a fresh clone serves --web. A network whose proxy signs for
# the npm registry hands its certificate in as a build secret, which never
# reaches an image:  podman build --secret id=npm-ca,src=PROXY-CA.crt .
FROM debian:bookworm-slim AS page
RUN apt-get update \
 && apt-get install -y --no-install-recommends nodejs npm ca-certificates brotli \
 && rm -rf /var/lib/apt/lists/*
WORKDIR /page
COPY serve/web/package.json serve/web/package-lock.json serve/web/build.sh ./
RUN --mount=type=secret,id=npm-ca \
    if [ -s /run/secrets/npm-ca ]; then export NODE_EXTRA_CA_CERTS=/run/secrets/npm-ca; fi \
 && npm ci --ignore-scripts --no-audit --no-fund --loglevel=error \
 && npm run --silent build

FROM debian:bookworm-slim AS build
RUN apt-get update \
 && apt-get install -y --no-install-recommends g++ cmake make pkg-config libboost-dev libssl-dev libseccomp-dev \
 && rm -rf /var/lib/apt/lists/*
WORKDIR /src
COPY CMakeLists.txt CMakePresets.json hexbrawl.6 ./
COPY src src
COPY serve serve
COPY handout/pow.py handout/pow.py
COPY --from=page /page/vendor serve/web/vendor
RUN cmake --preset release -DCMAKE_INSTALL_PREFIX=/usr/local \
 && cmake --build build-release -j "$(nproc)" --target hexbrawl hexbrawl-lists hexbrawl-serve \
 && DESTDIR=/staged cmake --install build-release

FROM debian:bookworm-slim
ARG PROGRAM=hexbrawl
# What runs: hexbrawl-serve and the games (libseccomp2 comes with the base),
# OpenSSL's library, and python3 for the healthcheck. No shell glue, no relay.
RUN apt-get update \
 && apt-get install -y --no-install-recommends libssl3 python3-minimal \
 && rm -rf /var/lib/apt/lists/* \
 && groupadd --system --gid 4444 hexbrawl \
 && useradd --system --uid 4444 --gid 4444 --no-create-home --home-dir /nonexistent --shell /usr/sbin/nologin hexbrawl \
 && install -d -m 0700 -o 4444 -g 4444 /var/lib/hexbrawl/recordings
COPY --from=build /staged/usr/local/bin /usr/local/bin
COPY --from=build /staged/usr/local/share /usr/local/share
# The container is the jail: the server holds each game to its limits and
# its system-call filter without namespaces of its own.
ENV HEXBRAWL_PROGRAM=${PROGRAM} HEXBRAWL_FLAG=/run/secrets/flag HEXBRAWL_BIND=0.0.0.0 \
    HEXBRAWL_JAIL=none PYTHONDONTWRITEBYTECODE=1
USER hexbrawl
EXPOSE 4444 8080
# A won game is about two minutes of the game's own pauses, so the check
# runs every five minutes and may take four; a fresh container gets a minute
# before a failure counts.
HEALTHCHECK --interval=5m --timeout=4m --start-period=1m --retries=2 \
  CMD ["/usr/local/share/hexbrawl/serve/healthcheck", "--port", "4444", "--flag", "/run/secrets/flag", "--deadline", "220"]
STOPSIGNAL SIGTERM
ENTRYPOINT ["/usr/local/bin/hexbrawl-serve"]

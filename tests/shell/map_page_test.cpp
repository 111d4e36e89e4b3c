// The map page in the window's own engine, served from the embedded
// interface. The view's network goes through a proxy of the test's: one that
// lets nothing through (the machine is offline), or one that tunnels every
// HTTPS request to a local server standing in for the content delivery
// network and the tile server, with the leaflet package's published files.

#include <arpa/inet.h>
#include <cairo.h>
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "assets/asset_store.h"
#include "gui_fixture.h"

namespace zelka::testing {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

// Paths set by the build: the package's distributed files, where snapshots are written, and the
// script injected to record maps.
const fs::path kLeafletDist = ZELKA_LEAFLET_DIST;
const fs::path kArtifacts = ZELKA_ARTIFACTS_DIR;
const fs::path kRecordMaps = ZELKA_RECORD_MAPS_SCRIPT;

// An HTTP proxy on loopback. It notes the first line of every request (for
// HTTPS, "CONNECT host:443 HTTP/1.1"); with no tunnel it answers 502, else
// it joins each CONNECT to the tunnel port on loopback, whatever the host.
class Proxy {
 public:
  // Binding port 0 lets the kernel choose a free loopback port, read back with getsockname. On any
  // failure port_ stays 0, which tests assert against; the accepting thread starts either way.
  explicit Proxy(int tunnel_port = 0) : tunnel_port_(tunnel_port) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 && ::listen(listener_, 16) == 0 &&
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
      port_ = ntohs(address.sin_port);
    }
    accepting_ = std::thread([this] { accept_loop(); });
  }
  // stopping_ makes every poll loop end within about 100 ms. The accepting thread is joined first,
  // because it alone appends to connections_; only then are the connection threads joined.
  ~Proxy() {
    stopping_ = true;
    accepting_.join();
    for (std::thread& t : connections_) t.join();
    ::close(listener_);
  }
  Proxy(const Proxy&) = delete;
  Proxy& operator=(const Proxy&) = delete;

  int port() const { return port_; }
  std::vector<std::string> requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }

 private:
  // Waits up to 100 ms for `fd` to be readable; false also when stopping.
  bool readable(int fd) {
    pollfd p{fd, POLLIN, 0};
    // The 100 ms poll timeout lets every loop check stopping_ regularly.
    return !stopping_ && ::poll(&p, 1, 100) > 0;
  }

  void accept_loop() {
    while (!stopping_) {
      if (!readable(listener_)) continue;
      const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      // Each client is served on its own thread, kept in connections_ until the destructor joins
      // it.
      if (client >= 0) connections_.emplace_back([this, client] { serve(client); });
    }
  }

  void serve(int client) {
    std::string head;
    char buffer[16384];
    // Reads until the blank line that ends the request head, or until 16384 bytes have arrived.
    // Bytes past the head are not forwarded; a CONNECT client sends nothing more until it gets the
    // 200.
    while (!stopping_ && head.find("\r\n\r\n") == std::string::npos && head.size() < sizeof buffer) {
      if (!readable(client)) continue;
      const ssize_t n = ::recv(client, buffer, sizeof buffer, 0);
      if (n <= 0) break;
      head.append(buffer, static_cast<std::size_t>(n));
    }
    // When there is no CRLF, find returns npos and the whole head is noted as the line.
    const std::string line = head.substr(0, head.find("\r\n"));
    {
      std::lock_guard lock(mutex_);
      requests_.push_back(line);
    }
    // rfind(..., 0) == 0 tests for a prefix. Only a CONNECT is tunnelled, and only when a tunnel
    // port was given; any other request, and every request in offline mode, gets 502.
    const int upstream = tunnel_port_ != 0 && line.rfind("CONNECT ", 0) == 0 ? connect_tunnel() : -1;
    const std::string answer = upstream >= 0
                                   ? "HTTP/1.1 200 Connection established\r\n\r\n"
                                   : "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
    (void)::send(client, answer.data(), answer.size(), MSG_NOSIGNAL);
    if (upstream >= 0) relay(client, upstream);
    if (upstream >= 0) ::close(upstream);
    ::close(client);
  }

  int connect_tunnel() {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<std::uint16_t>(tunnel_port_));
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      ::close(fd);
      return -1;
    }
    return fd;
  }

  // Copies bytes both ways until either side closes.
  void relay(int a, int b) {
    char buffer[16384];
    while (!stopping_) {
      pollfd p[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
      if (::poll(p, 2, 100) <= 0) continue;
      for (int i = 0; i < 2; ++i) {
        // POLLHUP and POLLERR are handled as readable, so the recv that follows reports the close
        // or error and ends the relay.
        if ((p[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
        const ssize_t n = ::recv(p[i].fd, buffer, sizeof buffer, 0);
        if (n <= 0) return;
        const int to = i == 0 ? b : a;
        // send may write only part of the buffer, so the loop continues until all n bytes have
        // gone out.
        for (ssize_t sent = 0; sent < n;) {
          const ssize_t m = ::send(to, buffer + sent, static_cast<std::size_t>(n - sent), MSG_NOSIGNAL);
          if (m <= 0) return;
          sent += m;
        }
      }
    }
  }

  const int tunnel_port_;
  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread accepting_;
  std::vector<std::thread> connections_;  // touched by the accepting thread alone until it has ended
  mutable std::mutex mutex_;
  std::vector<std::string> requests_;
};

// A 256 x 256 tile of one light land colour.
std::string tile_png() {
  GdkPixbuf* pixbuf = gdk_pixbuf_new(GDK_COLORSPACE_RGB, FALSE, 8, 256, 256);
  // Fills every pixel with this one RGBA value.
  gdk_pixbuf_fill(pixbuf, 0xf2efe9ff);
  gchar* bytes = nullptr;
  gsize size = 0;
  gdk_pixbuf_save_to_buffer(pixbuf, &bytes, &size, "png", nullptr, nullptr);
  std::string out(bytes, size);
  g_free(bytes);
  g_object_unref(pixbuf);
  return out;
}

// The content delivery network and the tile server over TLS on loopback, with
// a certificate of its own (the view is told to accept it). `tamper` is
// appended to leaflet.js.
class NetworkStandIn {
 public:
  explicit NetworkStandIn(std::string tamper = "") : tamper_(std::move(tamper)) {
    // Makes a throwaway self-signed certificate with the openssl command. If that fails, no server
    // is created and port_ stays 0, which tests check.
    const std::string command = "openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=unpkg.com -keyout '" +
                                (dir_ / "key.pem").string() + "' -out '" + (dir_ / "cert.pem").string() +
                                "' >/dev/null 2>&1";
    if (std::system(command.c_str()) != 0) return;
    server_ = std::make_unique<httplib::SSLServer>((dir_ / "cert.pem").c_str(), (dir_ / "key.pem").c_str());
    // One request per connection means each request arrives over its own tunnel, and the relay
    // ends when the server closes the connection.
    server_->set_keep_alive_max_count(1);
    // Serves the package's script, stylesheet and lowercase image files for version 1.9.4. The
    // first capture group is the file name under dist, looked up in kLeafletDist.
    server_->Get(
        R"(/leaflet@1\.9\.4/dist/(leaflet\.(js|css)|images/[a-z0-9-]+\.png))",
        [this](const httplib::Request& req, httplib::Response& res) {
          note(req);
          const std::string name = req.matches[1];
          std::string body = read_file(kLeafletDist / name);
          // Only leaflet.js is altered, so its bytes no longer match what the page expects while
          // the stylesheet still does.
          if (name == "leaflet.js") body += tamper_;
          const bool script = name.ends_with(".js");
          res.set_content(body, script ? "text/javascript" : name.ends_with(".css") ? "text/css" : "image/png");
          // The page's origin differs from the server's, so the answer allows any origin for loads
          // made in CORS mode.
          res.set_header("Access-Control-Allow-Origin", "*");
        });
    // Any z/x/y tile path gets the same plain tile.
    server_->Get(R"(/\d+/\d+/\d+\.png)", [this](const httplib::Request& req, httplib::Response& res) {
      note(req);
      res.set_content(tile_, "image/png");
      res.set_header("Access-Control-Allow-Origin", "*");
    });
    // bind_to_any_port returns the chosen port, or a negative value on failure, which the tests'
    // port check catches.
    port_ = server_->bind_to_any_port("127.0.0.1");
    serving_ = std::thread([this] { server_->listen_after_bind(); });
  }
  ~NetworkStandIn() {
    if (!server_) return;
    // stop() makes listen_after_bind return, so the serving thread can be joined.
    server_->stop();
    serving_.join();
  }

  int port() const { return port_; }
  // "host path origin" of every request answered.
  std::vector<std::string> requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }

 private:
  void note(const httplib::Request& req) {
    std::lock_guard lock(mutex_);
    // Origin is empty when the request carries none, so the line then ends with a space.
    requests_.push_back(req.get_header_value("Host") + " " + req.path + " " + req.get_header_value("Origin"));
  }

  TempDir dir_;
  std::string tamper_;
  std::string tile_ = tile_png();
  std::unique_ptr<httplib::SSLServer> server_;
  int port_ = 0;
  std::thread serving_;
  mutable std::mutex mutex_;
  std::vector<std::string> requests_;
};

class MapPage : public ShellFixture {
 protected:
  // Serves the program's real interface instead of the fixture pages.
  assets::AssetStore assets() const override { return assets::AssetStore::embedded(); }

  // Sends the view's requests through `proxy` from now on, trusting any certificate.
  void use_proxy(const Proxy& proxy) {
    WebKitWebsiteDataManager* manager = webkit_web_view_get_website_data_manager(view());
    const std::string url = "http://127.0.0.1:" + std::to_string(proxy.port());
    WebKitNetworkProxySettings* settings = webkit_network_proxy_settings_new(url.c_str(), nullptr);
    webkit_website_data_manager_set_network_proxy_settings(manager, WEBKIT_NETWORK_PROXY_MODE_CUSTOM, settings);
    webkit_network_proxy_settings_free(settings);
    webkit_website_data_manager_set_tls_errors_policy(manager, WEBKIT_TLS_ERRORS_POLICY_IGNORE);
    // Records every map the library makes, before the page's scripts run.
    const std::string record_maps = read_file(kRecordMaps);
    WebKitUserScript* script = webkit_user_script_new(record_maps.c_str(), WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES,
                                                      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(webkit_web_view_get_user_content_manager(view()), script);
    webkit_user_script_unref(script);
  }

  void open(const std::string& address) {
    // The navigation starts from inside the page, with the address passed as `message`. The exact
    // URI check then fails the test on a redirect or a refused navigation.
    run_js(view(), "location.href = message; return 1;", &address);
    ASSERT_TRUE(wait_loaded(view()));
    ASSERT_STREQ(webkit_web_view_get_uri(view()), address.c_str());
  }

  // The visible view as the user sees it, saved as `name`.png; how many of its pixels are not white.
  long snapshot(const std::string& name) {
    cairo_surface_t* surface = nullptr;
    bool done = false;
    struct Wait {
      cairo_surface_t** surface;
      bool* done;
    } wait{&surface, &done};
    webkit_web_view_get_snapshot(
        view(), WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
          auto* w = static_cast<Wait*>(data);
          *w->surface = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(source), result, nullptr);
          *w->done = true;
        },
        &wait);
    // Returns -1 when the snapshot times out or yields no surface, so it cannot be mistaken for a
    // count.
    if (!pump_until([&] { return done; }) || surface == nullptr) return -1;
    fs::create_directories(kArtifacts);
    cairo_surface_write_to_png(surface, (kArtifacts / (name + ".png")).c_str());
    cairo_surface_flush(surface);
    const int width = cairo_image_surface_get_width(surface);
    const int height = cairo_image_surface_get_height(surface);
    const int stride = cairo_image_surface_get_stride(surface);
    const unsigned char* data = cairo_image_surface_get_data(surface);
    long coloured = 0;
    for (int y = 0; y < height; ++y) {
      // Rows are read by stride, which can exceed width times 4. Only the low 24 RGB bits are
      // compared with white; alpha is ignored.
      const auto* row = reinterpret_cast<const std::uint32_t*>(data + static_cast<std::ptrdiff_t>(y) * stride);
      for (int x = 0; x < width; ++x) coloured += (row[x] & 0xffffffu) != 0xffffffu ? 1 : 0;
    }
    cairo_surface_destroy(surface);
    return coloured;
  }

  // Polls a script until it returns true.
  bool eventually(const std::string& condition) {
    // Only the exact text true counts, so an exception or a truthy non-boolean result keeps
    // polling until pump_until's 60 s limit.
    return pump_until([&] { return run_js(view(), "return " + condition + ";") == "true"; });
  }
};

constexpr const char* kPlace = "zelka://localhost/map-viewer.html?lat=48.8584&lon=2.2945&zoom=15&label=Eiffel+Tower";
// The route is lat,lon pairs separated by semicolons.
constexpr const char* kRoute =
    "zelka://localhost/map-viewer.html?from_lat=48.8584&from_lon=2.2945&to_lat=48.853&to_lon=2.3499"
    "&route=48.8584,2.2945;48.8606,2.3376;48.853,2.3499";

// What the page holds of the map library, as JSON.
constexpr const char* kBlankPage = R"(
  return {
    title: document.title,
    library: typeof window.L,
    map: document.getElementById('map').outerHTML,
    drawn: document.querySelectorAll('.leaflet-container, img, path').length
  };
)";

TEST_F(MapPage, OfflineStaysBlankAndTheApplicationPageStillWorks) {
  Proxy offline;
  ASSERT_GT(offline.port(), 0);
  use_proxy(offline);
  for (const char* address : {kPlace, kRoute}) {
    open(address);
    // With no library, nothing has changed the page: no title, L is undefined, the map div is
    // still empty, and nothing has been drawn.
    EXPECT_EQ(json::parse(run_js(view(), kBlankPage)),
              json({{"title", ""}, {"library", "undefined"}, {"map", "<div id=\"map\"></div>"}, {"drawn", 0}}))
        << address;
  }
  // 0 means every visible pixel is white.
  EXPECT_EQ(snapshot("map-offline-webkit"), 0);
  // The page asked the network for its library, and got nothing to draw tiles with.
  const auto asked = offline.requests();
  // The page did try to fetch its library through the proxy, while no tile host was ever asked
  // for.
  EXPECT_NE(std::find(asked.begin(), asked.end(), "CONNECT unpkg.com:443 HTTP/1.1"), asked.end()) << json(asked);
  for (const std::string& line : asked) EXPECT_EQ(line.find("openstreetmap"), std::string::npos) << line;

  // Back on the application page, the window and its commands work as before.
  open("zelka://localhost/");
  // run_js returns JSON text, so the title comes back quoted.
  EXPECT_EQ(run_js(view(), "return document.title;"), "\"Zelka Agent\"");
  EXPECT_EQ(call("app:name"), R"({"ok":"zelka-desktop"})");
  EXPECT_TRUE(call_json("get_settings").contains("ok")) << call("get_settings");
}

TEST_F(MapPage, DrawsAPlaceAndARouteWithTheCheckedLibrary) {
  NetworkStandIn network;
  ASSERT_GT(network.port(), 0) << "could not make a certificate with openssl";
  Proxy proxy(network.port());
  use_proxy(proxy);

  open(kPlace);
  ASSERT_TRUE(eventually("typeof L === 'object' && L.version === '1.9.4'"));
  // window.__maps is filled by the injected recording script, so the first map made is index 0.
  EXPECT_EQ(json::parse(run_js(view(), R"(
    const map = window.__maps[0];
    const c = map.getCenter();
    const marker = document.querySelector('.leaflet-marker-pane img');
    return { title: document.title, center: [c.lat, c.lng], zoom: map.getZoom(), label: marker.getAttribute('title') };
  )")),
            json({{"title", ""}, {"center", {48.8584, 2.2945}}, {"zoom", 15}, {"label", "Eiffel Tower"}}));
  // Waits until every image has decoded and every tile has faded to full opacity, so the snapshot
  // shows a finished map and not one still drawing.
  ASSERT_TRUE(
      eventually("[...document.querySelectorAll('img')].every((i) => i.complete && i.naturalWidth > 0) && "
                 "document.querySelectorAll('.leaflet-tile-loaded').length > 0 && "
                 "[...document.querySelectorAll('.leaflet-tile')].every((t) => getComputedStyle(t).opacity === '1')"));
  EXPECT_GT(snapshot("map-place-webkit"), 0);

  open(kRoute);
  ASSERT_TRUE(eventually("document.querySelectorAll('.leaflet-tile-loaded').length > 0"));
  // Expects two paths in DOM order with these stroke attributes, and two 14-pixel circles with
  // these background colours.
  EXPECT_EQ(
      json::parse(run_js(view(), R"(
    const lines = [...document.querySelectorAll('.leaflet-overlay-pane path')];
    const circles = [...document.querySelectorAll('.leaflet-marker-pane .leaflet-marker-icon > div')];
    return {
      lines: lines.map((p) => [p.getAttribute('stroke'), p.getAttribute('stroke-width'), p.getAttribute('stroke-opacity')]),
      circles: circles.map((c) => [getComputedStyle(c).backgroundColor, c.getBoundingClientRect().width])
    };
  )")),
      json({{"lines", {{"#24c8db", "5", "0.8"}, {"#1a1a1a", "8", "0.3"}}},
            {"circles", json::array({json::array({"rgb(34, 197, 94)", 14}), json::array({"rgb(239, 68, 68)", 14})})}}));
  ASSERT_TRUE(
      eventually("[...document.querySelectorAll('.leaflet-tile')].every((t) => getComputedStyle(t).opacity === '1')"));
  EXPECT_GT(snapshot("map-route-webkit"), 0);

  // A route of thousands of points: the whole query reaches the page.
  std::string long_route = "zelka://localhost/map-viewer.html?from_lat=47&from_lon=8&to_lat=48&to_lon=9&route=";
  // std::to_string prints six decimals, so each "47.000000,8.000000;" pair is 19 characters and
  // the URL carries about 95,000.
  for (int i = 0; i < 5000; ++i) {
    long_route += std::to_string(47 + i / 5000.0) + "," + std::to_string(8 + i / 5000.0) + ";";
  }
  open(long_route);
  // Two polylines of 5000 points each: the whole query arrived, and the trailing semicolon added
  // no empty point.
  EXPECT_EQ(json::parse(run_js(view(), R"(
    const points = [];
    window.__maps[0].eachLayer((l) => l instanceof L.Polyline && points.push(l.getLatLngs().length));
    return points;
  )")),
            json::array({5000, 5000}));

  // Both files came from the content delivery network, asked for with the page's origin.
  const auto asked = network.requests();
  // Each line is "host path origin", so the page's origin must have been sent with both files.
  for (const char* file : {"leaflet.css", "leaflet.js"}) {
    const std::string line = std::string("unpkg.com /leaflet@1.9.4/dist/") + file + " zelka://localhost";
    EXPECT_NE(std::find(asked.begin(), asked.end(), line), asked.end()) << file << " in " << json(asked);
  }
}

TEST_F(MapPage, RefusesALibraryThatFailsItsDigest) {
  NetworkStandIn network("\n;window.__tampered = true;\n");
  ASSERT_GT(network.port(), 0) << "could not make a certificate with openssl";
  Proxy proxy(network.port());
  use_proxy(proxy);
  open(kPlace);
  const auto asked = network.requests();
  // Shows that the altered leaflet.js was actually fetched, so the blank page below comes from
  // refusing it, not from never asking for it.
  EXPECT_NE(std::find_if(asked.begin(), asked.end(),
                         [](const std::string& l) { return l.find("leaflet.js") != std::string::npos; }),
            asked.end())
      << json(asked);
  // The appended statement never ran, so the library was not executed at all.
  EXPECT_EQ(json::parse(run_js(view(), "return window.__tampered === undefined;")), true);
  EXPECT_EQ(json::parse(run_js(view(), kBlankPage)),
            json({{"title", ""}, {"library", "undefined"}, {"map", "<div id=\"map\"></div>"}, {"drawn", 0}}));
}

}  // namespace
}  // namespace zelka::testing

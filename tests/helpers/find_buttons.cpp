// Finds the main window's buttons on the screen, whatever size the fonts make them: reads the
// window's pixels back from the X server and prints where to click each one, in the window's
// own coordinates, one line each:
//   download X Y        "Download Selected", the one button with a black face
//   run X Y             "Run Installers", the one with a green face
//   category N X Y      the category buttons above them, N = 1 ("Add Main") to 5, top down
//   window W H          the window's size
//   face H              how many rows the black button's face is high, which the font decides
// Exits 1, saying what it could not find, when the window does not show them all whole.
//
//   find_buttons WINDOW_ID [PICTURE.ppm]     (also saves what it read, to look at)
#include <xcb/xcb.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace {

struct Rgb {
    int r = 0, g = 0, b = 0;
    bool operator==(const Rgb&) const = default;
    int brightness() const { return (r + g + b) / 3; }
};

class Picture {
  public:
    Picture(int width, int height, std::vector<Rgb> pixels)
        : width_(width), height_(height), pixels_(std::move(pixels)) {}
    int width() const { return width_; }
    int height() const { return height_; }
    Rgb at(int x, int y) const { return pixels_[static_cast<std::size_t>(y * width_ + x)]; }

  private:
    int width_;
    int height_;
    std::vector<Rgb> pixels_;
};

std::optional<Picture> capture(xcb_window_t window) {
    xcb_connection_t* connection = xcb_connect(nullptr, nullptr);
    std::unique_ptr<xcb_connection_t, decltype(&xcb_disconnect)> owner(connection, &xcb_disconnect);
    if (xcb_connection_has_error(connection))
        return std::nullopt;
    std::unique_ptr<xcb_get_geometry_reply_t, decltype(&std::free)> geometry(
        xcb_get_geometry_reply(connection, xcb_get_geometry(connection, window), nullptr),
        &std::free);
    if (!geometry)
        return std::nullopt;
    const int width = geometry->width;
    const int height = geometry->height;
    std::unique_ptr<xcb_get_image_reply_t, decltype(&std::free)> image(
        xcb_get_image_reply(connection,
                            xcb_get_image(connection, XCB_IMAGE_FORMAT_Z_PIXMAP, window, 0, 0,
                                          geometry->width, geometry->height, ~0u),
                            nullptr),
        &std::free);
    // 24 bits of colour come as 32 bits a pixel: blue, green, red and one unused byte.
    if (!image || xcb_get_image_data_length(image.get()) != width * height * 4)
        return std::nullopt;
    const std::uint8_t* data = xcb_get_image_data(image.get());
    std::vector<Rgb> pixels(static_cast<std::size_t>(width * height));
    for (std::size_t i = 0; i < pixels.size(); ++i)
        pixels[i] = {data[4 * i + 2], data[4 * i + 1], data[4 * i]};
    return Picture(width, height, std::move(pixels));
}

struct Box {
    int left = 0, top = 0, right = 0, bottom = 0;  // inclusive
    int x() const { return (left + right) / 2; }
    int y() const { return (top + bottom) / 2; }
};

// The face of the button painted in `face`: the rows in which that colour covers more than a
// third of the window's width. Its caption, in another colour, takes a part of each row in the
// middle, and a button of a narrow font leaves a wide margin beside it: neither is a run of
// the window's width.
std::optional<Box> face_of(const Picture& picture, Rgb face) {
    std::optional<Box> box;
    for (int y = 0; y < picture.height(); ++y) {
        int count = 0, left = picture.width(), right = -1;
        for (int x = 0; x < picture.width(); ++x) {
            if (picture.at(x, y) == face) {
                ++count;
                left = std::min(left, x);
                right = std::max(right, x);
            }
        }
        if (count * 3 < picture.width())
            continue;
        if (!box) {
            box = Box{left, y, right, y};
        } else if (y == box->bottom + 1) {
            box->bottom = y;
        } else {
            break;  // a second band: take the first
        }
    }
    return box;
}

// The category buttons stacked above `below`, which are as tall as it is: along a column just
// inside its left edge (left of any caption), each stretch between two lines darker than the
// window's background and about as tall as `below` (60 to 125 % of it) is the face of one
// button. Lower ones are gaps between the buttons, or parts of a face that a focus frame cuts
// off; a taller one runs on past a button whose bottom border the window has cut off.
std::vector<Box> stacked_above(const Picture& picture, const Box& below) {
    const int x = below.left + 4;
    const int background = picture.at(1, 1).brightness();
    const int below_height = below.bottom - below.top + 1;
    std::vector<Box> faces;
    int face_top = -1;
    bool after_line = false;
    for (int y = 0; y < below.top; ++y) {
        const bool line = picture.at(x, y).brightness() < background - 40;
        if (line) {
            const int height = y - face_top;
            if (after_line && face_top >= 0 && height * 10 >= below_height * 6 &&
                height * 4 <= below_height * 5)
                faces.push_back({x, face_top, x, y - 1});
            after_line = true;
            face_top = -1;
        } else if (after_line && face_top < 0) {
            face_top = y;
        }
    }
    return faces;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2 && argc != 3) {
        std::fprintf(stderr, "usage: find_buttons WINDOW_ID [PICTURE.ppm]\n");
        return 2;
    }
    const auto window = static_cast<xcb_window_t>(std::strtoul(argv[1], nullptr, 0));
    const std::optional<Picture> picture = capture(window);
    if (!picture) {
        std::fprintf(stderr, "find_buttons: cannot read window %s from the X server\n", argv[1]);
        return 1;
    }
    if (argc == 3) {
        if (std::FILE* out = std::fopen(argv[2], "wb")) {
            std::fprintf(out, "P6 %d %d 255\n", picture->width(), picture->height());
            for (int y = 0; y < picture->height(); ++y) {
                for (int x = 0; x < picture->width(); ++x) {
                    const Rgb c = picture->at(x, y);
                    std::fputc(c.r, out);
                    std::fputc(c.g, out);
                    std::fputc(c.b, out);
                }
            }
            std::fclose(out);
        }
    }
    const std::optional<Box> download = face_of(*picture, {0, 0, 0});
    const std::optional<Box> run = face_of(*picture, {0, 0x80, 0});
    if (!download || !run) {
        std::fprintf(stderr, "find_buttons: no %s button in the window\n",
                     download ? "green" : "black");
        return 1;
    }
    // The lowest button ends in a border line with a margin below it; a window too small for
    // its content cuts them off.
    if (run->bottom + 2 >= picture->height()) {
        std::fprintf(stderr, "find_buttons: the green button reaches the window's bottom edge\n");
        return 1;
    }
    const std::vector<Box> categories = stacked_above(*picture, *download);
    if (categories.size() < 5) {
        std::fprintf(stderr, "find_buttons: %zu category buttons above the black one, not 5\n",
                     categories.size());
        return 1;
    }
    std::printf("download %d %d\nrun %d %d\n", download->x(), download->y(), run->x(), run->y());
    // The last five: the faces above them are none of the category buttons'.
    for (std::size_t i = 0; i < 5; ++i) {
        const Box& face = categories[categories.size() - 5 + i];
        std::printf("category %zu %d %d\n", i + 1, download->x(), face.y());
    }
    std::printf("window %d %d\nface %d\n", picture->width(), picture->height(),
                download->bottom - download->top + 1);
    return 0;
}

#include "analysis/analysis.h"

namespace velmar_analysis {
namespace {

Status not_yet() { return Status{"velmar:UnexpectedFailure", "Not implemented yet"}; }

}  // namespace

MatrixIn real_matrix(int rows, int cols, const double* data) {
    MatrixIn m;
    m.rows = rows;
    m.cols = cols;
    m.real = data;
    return m;
}

MatrixIn complex_matrix(int rows, int cols, const cplx* data) {
    MatrixIn m;
    m.rows = rows;
    m.cols = cols;
    m.is_complex = true;
    m.complex = data;
    return m;
}

MatrixIn Matrix::view() const {
    MatrixIn m;
    m.rows = rows;
    m.cols = cols;
    m.is_complex = is_complex;
    m.real = real.empty() ? nullptr : real.data();
    m.complex = complex.empty() ? nullptr : complex.data();
    return m;
}

Status partition(int, BlockList, std::vector<int>*) { return not_yet(); }
Status block_eigenvalues(const MatrixIn&, BlockList, BlockValues*) { return not_yet(); }
void probe_signs(int, double*) {}
Status conditioning(const MatrixIn&, BlockList, Conditioning*) { return not_yet(); }
Status condition_estimate(const MatrixIn&, double*) { return not_yet(); }
Status scaled_residual(const MatrixIn&, const MatrixIn&, const MatrixIn&, double*) {
    return not_yet();
}
Status order_blocks(const MatrixIn&, const MatrixIn&, BlockList, const OrderKey&, bool,
                    Ordered*) {
    return not_yet();
}
Status schur_form(const MatrixIn&, const Host&, SchurForm*) { return not_yet(); }
Status limit_condition(const MatrixIn&, double, const Host&, ConditionLimit*) {
    return not_yet();
}
Status split_by_region(const MatrixIn&, const Region&, const Host&, Separation*) {
    return not_yet();
}
Status modal_coordinates(const MatrixIn&, const MatrixIn&, const MatrixIn&,
                         const ModalRequest&, const Host&, Modal*) {
    return not_yet();
}
Status picture_data(const MatrixIn&, BlockList, int, double, PictureData*) { return not_yet(); }
std::size_t peak_bytes(Function, int, bool, int) { return 0; }

}  // namespace velmar_analysis

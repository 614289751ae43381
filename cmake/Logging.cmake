# Each library's logging category, declared as KDE projects do (ECM): "quorvinex.<library>", with
# information and warnings shown by default and debug lines when asked for, as with
# QT_LOGGING_RULES="quorvinex.relay.debug=true". The header is generated under the build's src/
# folder and included by its path there ("relay/RelayLog.h").
find_package(ECM REQUIRED NO_MODULE)
list(APPEND CMAKE_MODULE_PATH ${ECM_MODULE_PATH})
include(ECMQtDeclareLoggingCategory)

function(quorvinex_logging_category target header identifier name description)
    ecm_qt_declare_logging_category(${target}
        HEADER ${PROJECT_BINARY_DIR}/src/${header}
        IDENTIFIER ${identifier}
        CATEGORY_NAME ${name}
        DEFAULT_SEVERITY Info
        DESCRIPTION "${description}")
    target_include_directories(${target} PUBLIC ${PROJECT_BINARY_DIR}/src)
endfunction()
